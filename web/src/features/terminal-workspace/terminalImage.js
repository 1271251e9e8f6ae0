// An image of a terminal's visible screen: each cell's character in its
// colour on the theme's background, drawn on a canvas and encoded as PNG.
const PALETTE = ["#000000", "#cd3131", "#0dbc79", "#e5e510", "#2472c8", "#bc3fbc", "#11a8cd", "#e5e5e5", "#666666", "#f14c4c", "#23d18b", "#f5f543", "#3b8eea", "#d670d6", "#29b8db", "#ffffff"];

function cellColor(cell, fallback) {
  if (cell.isFgDefault()) return fallback;
  const c = cell.getFgColor();
  if (cell.isFgRGB()) return `#${c.toString(16).padStart(6, "0")}`;
  if (c < 16) return PALETTE[c];
  if (c < 232) {
    const v = c - 16;
    const step = (n) => (n === 0 ? 0 : 55 + n * 40);
    return `rgb(${step(Math.floor(v / 36))},${step(Math.floor(v / 6) % 6)},${step(v % 6)})`;
  }
  const g = 8 + (c - 232) * 10;
  return `rgb(${g},${g},${g})`;
}

export async function terminalPng(term, theme, termSettings) {
  const fontSize = termSettings.fontSize ?? 14;
  const scale = 2;
  const ctx0 = document.createElement("canvas").getContext("2d");
  const font = `${fontSize}px "${termSettings.fontFamily}", "JetBrainsMonoVariable", monospace`;
  ctx0.font = font;
  const cellW = Math.ceil(ctx0.measureText("M").width);
  const cellH = Math.ceil(fontSize * (termSettings.lineHeight ?? 1.2));
  const pad = 12;
  const canvas = document.createElement("canvas");
  canvas.width = (term.cols * cellW + pad * 2) * scale;
  canvas.height = (term.rows * cellH + pad * 2) * scale;
  const ctx = canvas.getContext("2d");
  ctx.scale(scale, scale);
  ctx.fillStyle = theme.background;
  ctx.fillRect(0, 0, canvas.width, canvas.height);
  ctx.font = font;
  ctx.textBaseline = "top";
  const buf = term.buffer.active;
  for (let y = 0; y < term.rows; y++) {
    const line = buf.getLine(buf.viewportY + y);
    if (!line) continue;
    for (let x = 0; x < term.cols; x++) {
      const cell = line.getCell(x);
      const ch = cell?.getChars();
      if (!ch || ch === " ") continue;
      ctx.fillStyle = cellColor(cell, theme.foreground);
      ctx.fillText(ch, pad + x * cellW, pad + y * cellH + (cellH - fontSize) / 2);
    }
  }
  const blob = await new Promise((resolve) => canvas.toBlob(resolve, "image/png"));
  return new Uint8Array(await blob.arrayBuffer());
}

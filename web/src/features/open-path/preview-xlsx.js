// The xlsx preview: ExcelJS reads the workbook; each sheet becomes rows of
// cell texts (at most MAX_ROWS rows of MAX_COLS cells).
import ExcelJS from "exceljs";

const MAX_ROWS = 5000;
const MAX_COLS = 100;

function cellText(cell) {
  const v = cell.value;
  if (v === null || v === undefined) return "";
  if (v instanceof Date) return v.toISOString().replace("T", " ").replace(/\.000Z$|Z$/, "");
  if (typeof v === "object") {
    if ("result" in v) return v.result === undefined || v.result === null ? "" : String(v.result instanceof Date ? v.result.toISOString() : v.result);
    if (Array.isArray(v.richText)) return v.richText.map((r) => r.text).join("");
    if ("text" in v) return String(v.text);
    if ("error" in v) return String(v.error);
  }
  return String(v);
}

export async function readXlsx(bytes) {
  const book = new ExcelJS.Workbook();
  await book.xlsx.load(bytes);
  const sheets = [];
  book.eachSheet((ws) => {
    const rows = [];
    let truncated = false;
    const cols = Math.min(MAX_COLS, ws.columnCount);
    for (let r = 1; r <= ws.rowCount; r++) {
      if (rows.length >= MAX_ROWS) {
        truncated = true;
        break;
      }
      const row = ws.getRow(r);
      const cells = [];
      for (let c = 1; c <= cols; c++) cells.push(cellText(row.getCell(c)));
      rows.push(cells);
    }
    sheets.push({ name: ws.name, rows, truncated });
  });
  return { sheets };
}

// Terminal fonts and colours: the font choices of the settings, and the
// xterm colour scheme of each of the four themes.
export const TERMINAL_FONTS = ["JetBrainsMonoVariable", "DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "monospace"];

const SCHEMES = {
  dark: { background: "#14161b", foreground: "#d7dae0", cursor: "#5aa7ff", selectionBackground: "#2d4a6e" },
  light: { background: "#fbfbfc", foreground: "#1d2026", cursor: "#1f6fd1", selectionBackground: "#b9d3f5", black: "#1d2026", white: "#6b7079", brightWhite: "#3b3f46", yellow: "#8a6d00", brightYellow: "#7a5c00" },
  midnight: { background: "#0a0d18", foreground: "#c9d1ff", cursor: "#8c9bff", selectionBackground: "#2a3366" },
  sepia: { background: "#f4ecd8", foreground: "#43382a", cursor: "#a4652b", selectionBackground: "#e0c9a0", black: "#43382a", white: "#7a6a55", brightWhite: "#5a4c3a", yellow: "#7d5a00", brightYellow: "#6b4c00" },
};

export function terminalTheme(name) {
  const theme = name ?? (typeof document !== "undefined" ? document.documentElement.dataset.theme : "dark");
  return SCHEMES[theme] ?? SCHEMES.dark;
}

// The page's texts: one table per language, looked up by key. A text may
// carry {name} placeholders, filled from the second argument.
import zhCN from "./zh-CN.js";

export const LANGUAGE = "zh-CN";
const table = zhCN;

export function t(key, values) {
  const text = table[key];
  if (text === undefined) return key;
  if (!values) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

// Whether the table has a text for `key` (error codes and the like are looked up this way).
export function hasText(key) {
  return Object.prototype.hasOwnProperty.call(table, key);
}

export const texts = table;

// CSV and TSV parsing off the page's thread: {id, text, delimiter, maxRows}
// in, {id, rows, truncated, errors} out (rows are arrays of cell texts).
import Papa from "papaparse";

self.onmessage = (e) => {
  const { id, text, delimiter, maxRows } = e.data ?? {};
  try {
    const result = Papa.parse(String(text), { delimiter: delimiter || "", skipEmptyLines: "greedy", preview: maxRows ? maxRows + 1 : 0 });
    const truncated = !!maxRows && result.data.length > maxRows;
    const rows = truncated ? result.data.slice(0, maxRows) : result.data;
    self.postMessage({ id, rows, truncated, errors: result.errors.slice(0, 5).map((x) => `${x.row ?? ""}: ${x.message}`) });
  } catch (err) {
    self.postMessage({ id, error: String(err?.message ?? err) });
  }
};

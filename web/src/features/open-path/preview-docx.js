// The docx preview: docx-preview draws the document's pages into a box.
import { renderAsync } from "docx-preview";

export async function renderDocx(bytes, box) {
  box.replaceChildren();
  await renderAsync(bytes, box, undefined, { inWrapper: true, ignoreLastRenderedPageBreak: true, breakPages: true, useBase64URL: true, experimental: false });
}

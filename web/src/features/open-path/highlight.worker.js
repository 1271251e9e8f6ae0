// Syntax highlighting off the page's thread: {id, text, language} in,
// {id, html, language} out. The HTML is highlight.js's, whose every text is
// escaped; an unknown language is guessed among the common ones.
import hljs from "highlight.js/lib/common";

self.onmessage = (e) => {
  const { id, text, language } = e.data ?? {};
  try {
    const known = language && hljs.getLanguage(language);
    const result = known ? hljs.highlight(String(text), { language, ignoreIllegals: true }) : hljs.highlightAuto(String(text));
    self.postMessage({ id, html: result.value, language: result.language ?? language ?? "" });
  } catch (err) {
    self.postMessage({ id, error: String(err?.message ?? err) });
  }
};

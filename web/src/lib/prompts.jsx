// Small modal questions the views share: a line of text, and a yes/no with
// a button of the given kind. Each resolves with the answer (undefined when
// dismissed).
import { useState } from "preact/hooks";
import { t } from "../i18n/index.js";
import { Button, Dialog, Field, TextInput } from "../ui/index.jsx";
import { openModal } from "../stores/ui.js";

function TextDialog({ title, label, value, ok, check, testId, close }) {
  const [text, setText] = useState(value ?? "");
  const [error, setError] = useState(null);
  const submit = (e) => {
    e.preventDefault();
    const problem = check?.(text);
    if (problem) setError(problem);
    else close(text);
  };
  return (
    <form onSubmit={submit}>
      <Dialog
        title={title}
        onClose={() => close(undefined)}
        testId={testId}
        footer={
          <>
            <Button onClick={() => close(undefined)}>{t("common.cancel")}</Button>
            <Button kind="primary" type="submit" data-testid="prompt-ok">
              {ok ?? t("common.ok")}
            </Button>
          </>
        }
      >
        <Field label={label} error={error}>
          <TextInput value={text} onInput={(v) => (setText(v), setError(null))} autoFocus data-testid="prompt-input" onFocus={(e) => selectStem(e.currentTarget)} />
        </Field>
      </Dialog>
    </form>
  );
}

// A name's stem is selected first, so typing replaces "a" of "a.txt".
function selectStem(input) {
  const dot = input.value.lastIndexOf(".");
  input.setSelectionRange(0, dot > 0 ? dot : input.value.length);
}

// `check(text)` answers a text key of the problem, or nothing.
export function askText(options) {
  return openModal((close) => <TextDialog {...options} close={close} />);
}

export function confirmAction({ title, text, ok, kind = "danger", testId = "confirm" }) {
  return openModal((close) => (
    <Dialog
      title={title}
      onClose={() => close(false)}
      testId={testId}
      footer={
        <>
          <Button onClick={() => close(false)}>{t("common.cancel")}</Button>
          <Button kind={kind} onClick={() => close(true)} data-testid={`${testId}-ok`}>
            {ok}
          </Button>
        </>
      }
    >
      <div class="confirm-text">{text}</div>
    </Dialog>
  ));
}

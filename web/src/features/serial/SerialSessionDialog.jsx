// Opening a serial port as a terminal: the ports the system lists (or a
// path typed in), line settings, and serial_create.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../../lib/bridge.js";
import { t } from "../../i18n/index.js";
import { Button, Dialog, ErrorText, Field, Select, TextInput } from "../../ui/index.jsx";

const BAUDS = [1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800, 921600];

export function SerialSessionDialog({ close, onOpen }) {
  const [ports, setPorts] = useState(null);
  const [form, setForm] = useState({ path: "", baudRate: 115200, dataBits: 8, parity: "none", stopBits: 1, flowControl: "none" });
  const [error, setError] = useState(null);
  const typed = useRef(false); // a path the user typed is never replaced by the list's first port
  const set = (k) => (v) => setForm((f) => ({ ...f, [k]: v }));
  useEffect(() => {
    invoke("serial_list")
      .then((list) => {
        setPorts(list ?? []);
        if (list?.length && !typed.current) setForm((f) => ({ ...f, path: f.path || list[0].portName }));
      })
      .catch((err) => {
        setPorts([]);
        setError(err);
      });
  }, []);
  const open = async (e) => {
    e.preventDefault();
    try {
      const id = await invoke("serial_create", {
        path: form.path.trim(),
        baudRate: Number(form.baudRate),
        dataBits: Number(form.dataBits),
        parity: form.parity,
        stopBits: Number(form.stopBits),
        flowControl: form.flowControl,
        cols: 80,
        rows: 24,
      });
      onOpen(id, form.path.trim());
      close(id);
    } catch (err) {
      setError(err);
    }
  };
  return (
    <form onSubmit={open}>
      <Dialog title={t("serial.title")} onClose={() => close(null)} testId="serial-dialog">
        <Field label={t("serial.port")} hint={ports && ports.length === 0 ? t("serial.none_found") : ""}>
          {ports && ports.length > 0 && (
            <Select value={ports.some((p) => p.portName === form.path) ? form.path : ""} onChange={set("path")} options={[...ports.map((p) => ({ value: p.portName, label: `${p.portName}${p.product ? ` · ${p.product}` : ""}` })), { value: "", label: t("serial.other") }]} />
          )}
          <TextInput
            value={form.path}
            onInput={(v) => {
              typed.current = true;
              set("path")(v);
            }}
            placeholder="/dev/ttyUSB0"
            data-testid="serial-path"
            data-listed={ports ? "1" : "0"}
          />
        </Field>
        <div class="form-grid">
          <Field label={t("serial.baud")}>
            <Select value={String(form.baudRate)} onChange={set("baudRate")} options={BAUDS.map((b) => ({ value: String(b), label: String(b) }))} />
          </Field>
          <Field label={t("serial.data_bits")}>
            <Select value={String(form.dataBits)} onChange={set("dataBits")} options={[5, 6, 7, 8].map((b) => ({ value: String(b), label: String(b) }))} />
          </Field>
          <Field label={t("serial.parity")}>
            <Select value={form.parity} onChange={set("parity")} options={["none", "odd", "even"].map((p) => ({ value: p, label: t(`serial.parity.${p}`) }))} />
          </Field>
          <Field label={t("serial.stop_bits")}>
            <Select value={String(form.stopBits)} onChange={set("stopBits")} options={[1, 2].map((b) => ({ value: String(b), label: String(b) }))} />
          </Field>
          <Field label={t("serial.flow")} wide>
            <Select value={form.flowControl} onChange={set("flowControl")} options={["none", "software", "hardware"].map((p) => ({ value: p, label: t(`serial.flow.${p}`) }))} />
          </Field>
        </div>
        <ErrorText error={error} />
        <div class="dialog-foot">
          <Button onClick={() => close(null)}>{t("common.cancel")}</Button>
          <Button kind="primary" type="submit" disabled={!form.path.trim()} data-testid="serial-connect">
            {t("serial.open")}
          </Button>
        </div>
      </Dialog>
    </form>
  );
}

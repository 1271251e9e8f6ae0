// The user crontab as the cron editor changes it: lines switched off and on
// with a leading "#", new jobs checked before they are added. The rules of a
// time field are the ones the host's listing reads jobs by.

const MACROS = ["@reboot", "@yearly", "@annually", "@monthly", "@weekly", "@daily", "@midnight", "@hourly"];
const NAMES = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC", "SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];

function validValue(text) {
  if (text === "") return false;
  if (text === "*" || /^[0-9]+$/.test(text)) return true;
  return NAMES.includes(text.toUpperCase());
}

// One of the five time fields: comma-separated parts, each "*", a value or a
// range "a-b", optionally followed by "/step".
export function validCronField(field) {
  const f = String(field ?? "");
  if (f === "") return false;
  return f.split(",").every((part) => {
    let base = part;
    const slash = part.indexOf("/");
    if (slash >= 0) {
      if (!/^[0-9]+$/.test(part.slice(slash + 1))) return false;
      base = part.slice(0, slash);
    }
    if (base === "*") return true;
    const dash = base.indexOf("-");
    if (dash >= 0) return validValue(base.slice(0, dash)) && validValue(base.slice(dash + 1));
    return validValue(base);
  });
}

// A schedule: a macro ("@daily") or five time fields.
export function validSchedule(schedule) {
  const s = String(schedule ?? "").trim();
  if (s.startsWith("@")) return MACROS.includes(s.toLowerCase());
  const fields = s.split(/\s+/);
  return fields.length === 5 && fields.every(validCronField);
}

// The crontab line of a new job; null when the schedule or the command will
// not read as a job (a command may not span lines).
export function cronLine(schedule, command) {
  const s = String(schedule ?? "").trim().split(/\s+/).join(" ");
  const c = String(command ?? "").trim();
  if (!validSchedule(s) || !c || /[\r\n]/.test(c)) return null;
  return `${s} ${c}`;
}

// The line switched off (a leading "#") or on again (that "#" removed).
export function toggleCronLine(line, enabled) {
  const text = String(line);
  const off = /^\s*#/.test(text);
  if (enabled && off) return text.replace(/^(\s*)#\s?/, "$1");
  if (!enabled && !off) return `#${text}`;
  return text;
}

// The user crontab as the editor sends it back: the lines joined, ended by a
// line feed (an empty crontab stays empty).
export function crontabText(lines) {
  const text = lines.join("\n");
  return text === "" || text.endsWith("\n") ? text : `${text}\n`;
}

// Tunnel rules as the settings document keeps them
// ("/settings/pluginSettings/pallex-tunnels/tunnels"), and how a running
// forward is matched to its rule.

export function tunnelsOf(doc) {
  const list = doc?.settings?.pluginSettings?.["pallex-tunnels"]?.tunnels;
  return Array.isArray(list) ? list : [];
}

export function withTunnels(doc, tunnels) {
  const settings = doc.settings ?? {};
  const plugins = settings.pluginSettings ?? {};
  return {
    ...doc,
    settings: { ...settings, pluginSettings: { ...plugins, "pallex-tunnels": { ...(plugins["pallex-tunnels"] ?? {}), tunnels } } },
  };
}

// The form's problems, field by field (i18n keys).
export function validateTunnel(form) {
  const errors = {};
  const port = (v, min) => Number.isInteger(Number(v)) && v !== "" && Number(v) >= min && Number(v) <= 65535;
  if (!String(form.bindHost).trim()) errors.bindHost = "forward.error.host";
  if (!port(form.bindPort, 0)) errors.bindPort = "forward.error.port";
  if (form.kind !== "dynamic") {
    if (!String(form.targetHost).trim()) errors.targetHost = "forward.error.host";
    if (!port(form.targetPort, 1)) errors.targetPort = "forward.error.port";
  }
  return errors;
}

// A running forward belongs to a rule when kind, bind host and port and
// target agree (the bind port 0 lets the system choose, so any port agrees).
export function forwardMatches(forward, rule) {
  if (forward.kind !== rule.kind || forward.bindHost !== rule.bindHost) return false;
  if (rule.bindPort !== 0 && forward.bindPort !== rule.bindPort) return false;
  if (rule.kind === "dynamic") return true;
  return forward.targetHost === rule.targetHost && String(forward.targetPort) === String(rule.targetPort);
}

// Data of one host loaded on its tool session: `load(sessionId)` runs when
// the host changes and whenever `again()` is called; the last good data stays
// shown while a new load runs or after it fails.
import { useEffect, useState } from "preact/hooks";
import { withToolSession } from "../../stores/tools.js";

export function useHostData(host, load, deps = []) {
  const [state, setState] = useState({ loading: true, data: null, error: null });
  const [turn, setTurn] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    withToolSession(host, load).then(
      (data) => live && setState({ loading: false, data, error: null }),
      (error) => live && setState((s) => ({ loading: false, data: s.data, error })),
    );
    return () => {
      live = false;
    };
  }, [host.id, turn, ...deps]);
  return [state, () => setTurn((n) => n + 1)];
}


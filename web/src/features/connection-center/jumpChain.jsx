// The jump chain of a host: up to four other saved hosts, first hop first.
import { t } from "../../i18n/index.js";
import { IconButton, Select } from "../../ui/index.jsx";

export const MAX_HOPS = 4;

// Hosts that may be added as the next hop: not the host itself, not already
// in the chain, and not a host whose own chain passes through this one.
export function hopCandidates(allHosts, selfId, chain) {
  return allHosts.filter((h) => h.id !== selfId && !chain.includes(h.id) && !(h.jumpChain ?? []).includes(selfId));
}

export function JumpChainEditor({ value, onChange, hosts, selfId }) {
  const name = (id) => {
    const h = hosts.find((x) => x.id === id);
    return h ? `${h.name} (${h.username}@${h.host}:${h.port})` : t("jump.missing", { id });
  };
  const move = (i, d) => {
    const out = [...value];
    const [x] = out.splice(i, 1);
    out.splice(i + d, 0, x);
    onChange(out);
  };
  const candidates = hopCandidates(hosts, selfId, value);
  return (
    <div class="jump-chain" data-testid="jump-chain">
      {value.length === 0 && <div class="muted">{t("jump.direct")}</div>}
      <ol>
        {value.map((id, i) => (
          <li key={id}>
            <span class="jump-index">{i + 1}</span>
            <span class="jump-name">{name(id)}</span>
            <IconButton icon="chevron" class="rot-up" title={t("jump.up")} disabled={i === 0} onClick={() => move(i, -1)} />
            <IconButton icon="chevron" class="rot-down" title={t("jump.down")} disabled={i === value.length - 1} onClick={() => move(i, 1)} />
            <IconButton icon="close" title={t("jump.remove")} onClick={() => onChange(value.filter((x) => x !== id))} />
          </li>
        ))}
      </ol>
      {value.length < MAX_HOPS && candidates.length > 0 && (
        <Select
          value=""
          onChange={(id) => id && onChange([...value, id])}
          options={[{ value: "", label: t("jump.add") }, ...candidates.map((h) => ({ value: h.id, label: `${h.name} (${h.host})` }))]}
        />
      )}
    </div>
  );
}

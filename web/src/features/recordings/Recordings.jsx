// Recordings: the sessions recorded from the terminals (start and stop them
// there), listed newest first; casts play back in a terminal of their own.
import { useEffect, useRef, useState } from "preact/hooks";
import { Terminal } from "@xterm/xterm";
import "@xterm/xterm/css/xterm.css";
import { invoke } from "../../lib/bridge.js";
import { castOutputUntil, formatBytes, formatDuration, formatTime, parseCast } from "../../lib/format.js";
import { t } from "../../i18n/index.js";
import { Badge, Button, EmptyState, ErrorText, IconButton, Segmented, VirtualList } from "../../ui/index.jsx";
import { forgetRecording, recordings } from "../../stores/recordings.js";
import { settings } from "../../stores/settings.js";
import { panes } from "../../stores/workspace.js";
import { terminalTheme } from "../terminal-workspace/terminalFonts.js";
import "./Recordings.css";

const ROW = 56;

function CastPlayer({ path }) {
  const host = useRef(null);
  const term = useRef(null);
  const [cast, setCast] = useState(null);
  const [error, setError] = useState(null);
  const [time, setTime] = useState(0);
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeed] = useState("1");
  const clock = useRef({ at: 0, base: 0, timer: null, index: 0 });

  useEffect(() => {
    let live = true;
    setCast(null);
    setError(null);
    invoke("cast_load", { path })
      .then((text) => live && setCast(parseCast(text)))
      .catch((err) => live && setError(err));
    return () => {
      live = false;
    };
  }, [path]);

  useEffect(() => {
    if (!cast || !host.current) return;
    const s = settings.value.terminal;
    const x = new Terminal({ cols: cast.header.width || 80, rows: cast.header.height || 24, fontFamily: `"${s.fontFamily}", monospace`, fontSize: s.fontSize, disableStdin: true, convertEol: false, theme: terminalTheme(settings.value.appearance.theme) });
    x.open(host.current);
    term.current = x;
    clock.current.index = 0;
    setTime(0);
    setPlaying(true);
    return () => {
      clearInterval(clock.current.timer);
      x.dispose();
      term.current = null;
    };
  }, [cast]);

  // Writes the events up to the clock; a jump backwards redraws from the start.
  const seek = (to) => {
    const x = term.current;
    if (!x || !cast) return;
    x.reset();
    x.write(castOutputUntil(cast, to));
    clock.current.index = cast.events.findIndex((e) => e[0] > to);
    if (clock.current.index < 0) clock.current.index = cast.events.length;
    setTime(to);
  };

  useEffect(() => {
    clearInterval(clock.current.timer);
    if (!playing || !cast) return;
    const c = clock.current;
    c.base = time;
    c.at = performance.now();
    c.timer = setInterval(() => {
      const now = c.base + ((performance.now() - c.at) / 1000) * Number(speed);
      while (c.index < cast.events.length && cast.events[c.index][0] <= now) {
        const [, kind, data] = cast.events[c.index++];
        if (kind === "o") term.current?.write(data);
      }
      setTime(Math.min(now, cast.duration));
      if (c.index >= cast.events.length) {
        setPlaying(false);
        clearInterval(c.timer);
      }
    }, 40);
    return () => clearInterval(c.timer);
  }, [playing, speed, cast]);

  if (error) return <ErrorText error={error} />;
  return (
    <div class="player" data-testid="cast-player">
      <div class="player-screen" ref={host} data-testid="cast-screen" />
      <div class="player-controls">
        <IconButton icon={playing ? "pause" : "play"} title={playing ? t("player.pause") : t("player.play")} data-testid="cast-play" onClick={() => (cast && time >= cast.duration ? (seek(0), setPlaying(true)) : setPlaying(!playing))} />
        <input
          type="range"
          min="0"
          max={cast ? cast.duration : 0}
          step="0.05"
          value={time}
          onInput={(e) => {
            setPlaying(false);
            seek(Number(e.currentTarget.value));
          }}
          aria-label={t("player.position")}
        />
        <span class="mono player-time" data-testid="cast-time">
          {formatDuration(time)} / {formatDuration(cast?.duration ?? 0)}
        </span>
        <Segmented value={speed} onChange={setSpeed} options={["1", "2", "4"].map((v) => ({ value: v, label: `${v}×` }))} />
      </div>
    </div>
  );
}

export function Recordings() {
  const [chosen, setChosen] = useState(null);
  const list = recordings.value;
  const live = Object.values(panes.value).filter((p) => p.recorderId);
  const current = list.find((r) => r.path === chosen) ?? null;
  return (
    <section class="recordings" data-testid="recordings">
      <div class="recordings-list">
        <div class="toolbar">
          <h2 class="toolbar-title">{t("view.recordings")}</h2>
        </div>
        {live.length > 0 && (
          <div class="recording-live">
            {live.map((p) => (
              <div key={p.id}>
                <Badge kind="danger">{t("recording.on")}</Badge> {p.title} <span class="muted mono">{p.recordingPath}</span>
              </div>
            ))}
          </div>
        )}
        {list.length === 0 ? (
          <EmptyState icon="record" title={t("recording.none")}>
            {t("recording.none_hint")}
          </EmptyState>
        ) : (
          <VirtualList
            items={list}
            rowHeight={ROW}
            class="rec-rows"
            renderRow={(r) => (
              <div class={`rec-row${r.path === chosen ? " on" : ""}`} key={r.path} style={{ height: `${ROW}px` }} onClick={() => setChosen(r.path)} data-path={r.path}>
                <div class="rec-main">
                  <div class="rec-title">
                    {r.title} <Badge>{t(`recording.format.${r.format}`)}</Badge>
                  </div>
                  <div class="muted rec-meta">
                    {formatTime(r.at)} · {formatBytes(r.bytes)} · <span class="mono">{r.path.split("/").pop()}</span>
                  </div>
                </div>
              </div>
            )}
          />
        )}
      </div>
      <div class="recordings-view">
        {!current && <EmptyState icon="play" title={t("recording.pick")} />}
        {current && (
          <>
            <div class="toolbar">
              <h2 class="toolbar-title">{current.title}</h2>
              <Button icon="folder" onClick={() => invoke("reveal_in_dir", { path: current.path }).catch(() => {})}>
                {t("recording.reveal")}
              </Button>
              <Button icon="trash" onClick={() => (forgetRecording(current.path), setChosen(null))}>
                {t("recording.forget")}
              </Button>
            </div>
            {current.format === "cast" ? <CastPlayer path={current.path} key={current.path} /> : <p class="muted">{t("recording.no_player")}</p>}
          </>
        )}
      </div>
    </section>
  );
}

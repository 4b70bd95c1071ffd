// A seeded library for the real bridge: rows written straight into its SQLite database and
// recording folders with real files, read back the same way.
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { until } from "./harness";

export interface SeedRow {
  id: string;
  title: string;
  created_at: string;
  duration?: number | null;
  transcript?: string | null;
  notes?: string;
  is_favorite?: boolean;
  audio_path?: string | null;
}

const q = (v: unknown) => (v === null || v === undefined ? "NULL" : typeof v === "number" ? String(v) : `'${String(v).replace(/'/g, "''")}'`);

export class Library {
  constructor(readonly dataDir: string) {}

  get dbFile(): string {
    return path.join(this.dataDir, "db", "recordings.db");
  }

  recordingDir(id: string): string {
    return path.join(this.dataDir, "com.ostrel.recorder", "recordings", id);
  }

  /** The library of a harness's real bridge, once its database is there. */
  static async of(h: { dataDir: string }): Promise<Library> {
    const lib = new Library(h.dataDir);
    await lib.ready();
    return lib;
  }

  async ready(): Promise<void> {
    await until(() => existsSync(this.dbFile) && this.sql("SELECT count(*) FROM sqlite_master WHERE name='recordings'") === "1", 10_000, "database");
  }

  sql(statement: string): string {
    return execFileSync("sqlite3", ["-cmd", ".timeout 5000", this.dbFile, statement], { encoding: "utf8" }).trim();
  }

  /**
   * `count` recordings "rec_00001" (the newest) on, eight minutes apart back from now, titled
   * "Meeting <i>", 30 minutes long, every ninety-seventh a favourite; `transcript` is the SQL
   * expression of each one's transcript, over the number `i`.
   */
  seedMany(count: number, transcript: string): void {
    this.sql(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
      INSERT INTO recordings (id, created_at, visited_at, title, duration, transcript, notes, is_favorite)
      SELECT printf('rec_%05d', i), strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now', printf('-%d minutes', i * 8)),
             strftime('%Y-%m-%dT%H:%M:%f+00:00', 'now'), printf('Meeting %d', i), 1800, ${transcript},
             '', i % 97 = 0 FROM n`);
  }

  insert(rows: SeedRow[]): void {
    const values = rows
      .map((r) =>
        `(${[r.id, r.created_at, r.created_at, r.title, r.duration ?? null, r.transcript ?? null, r.audio_path ?? null, r.notes ?? "", r.is_favorite ? 1 : 0]
          .map(q)
          .join(",")})`,
      )
      .join(",");
    this.sql(`INSERT INTO recordings (id, created_at, visited_at, title, duration, transcript, audio_path, notes, is_favorite) VALUES ${values}`);
  }

  /** A one-second 16 kHz mono WAV tone in the recording's folder; returns its path. */
  writeWav(id: string, name = "mixed_audio.wav"): string {
    const dir = this.recordingDir(id);
    mkdirSync(dir, { recursive: true });
    const rate = 16000;
    const n = rate;
    const buf = Buffer.alloc(44 + n * 2);
    buf.write("RIFF", 0);
    buf.writeUInt32LE(36 + n * 2, 4);
    buf.write("WAVEfmt ", 8);
    buf.writeUInt32LE(16, 16);
    buf.writeUInt16LE(1, 20);
    buf.writeUInt16LE(1, 22);
    buf.writeUInt32LE(rate, 24);
    buf.writeUInt32LE(rate * 2, 28);
    buf.writeUInt16LE(2, 32);
    buf.writeUInt16LE(16, 34);
    buf.write("data", 36);
    buf.writeUInt32LE(n * 2, 40);
    for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
    const file = path.join(dir, name);
    writeFileSync(file, buf);
    return file;
  }
}

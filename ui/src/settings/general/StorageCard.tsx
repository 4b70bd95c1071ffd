// The General tab's storage card: keeping audio files and deleting old recordings.
import { Card, Row, Select, type Option } from "../../ui/controls";
import { applyChoice } from "../apply";
import { SwitchRow } from "../SwitchRow";
import type { StorageSettings } from "./useStorageSettings";

const DAYS: Option[] = [7, 14, 30, 60, 90].map((d) => ({ value: String(d), label: `${d} days` }));

export function StorageCard({ s }: { s: StorageSettings }) {
  const { keepAudio, setKeepAudio, autoDelete, setAutoDelete, days, setDays } = s;
  return (
    <Card title="🗄 Storage" hint="Manage how recordings are stored locally">
      <SwitchRow
        title="Keep audio files locally"
        hint="Store the original audio recording on your device"
        checked={keepAudio}
        set={setKeepAudio}
        command="set_keep_audio_files"
        failure="Failed to set keep audio files"
      />
      <SwitchRow
        title="Auto-delete recordings"
        hint="Automatically delete recordings after a period of time"
        checked={autoDelete}
        set={setAutoDelete}
        command="set_auto_delete_enabled"
        failure="Failed to set auto delete"
      />
      {autoDelete && (
        <div class="indent">
          <Row title="Delete after" hint="Recordings older than this will be removed">
            <Select
              label="Delete after"
              value={String(days)}
              options={DAYS}
              onChange={(v) => void applyChoice(setDays, Number(v), "set_auto_delete_days", { days: Number(v) }, "Failed to set auto delete days")}
            />
          </Row>
        </div>
      )}
      <p class="note">
        <strong>Transcripts and notes are always preserved</strong>, even when audio files are deleted. Favorite recordings are never
        auto-deleted.
      </p>
    </Card>
  );
}

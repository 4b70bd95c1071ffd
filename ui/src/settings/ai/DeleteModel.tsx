// A model card's delete: the bin, then Confirm and Cancel.
export interface DeleteModelProps {
  file: string;
  confirm: string | null;
  setConfirm: (f: string | null) => void;
  remove: (file: string) => Promise<void>;
}

export function DeleteModel({ file, confirm, setConfirm, remove }: DeleteModelProps) {
  return confirm === file ? (
    <>
      <button class="btn small danger" onClick={() => void remove(file)}>
        Confirm
      </button>
      <button class="btn small" onClick={() => setConfirm(null)}>
        Cancel
      </button>
    </>
  ) : (
    <button class="btn small" title="Delete" aria-label="Delete" onClick={() => setConfirm(file)}>
      🗑
    </button>
  );
}

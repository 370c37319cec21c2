// Generated inputs of about a given size, shared by the large-input benchmarks: arrays of small objects, the
// shape of ordinary API data.

// Lines made by `line(i)` for i = 0, 1, … while their UTF-8 size, one separator each, stays within `bytes`.
export function records(bytes, line) {
  const out = [];
  let size = 0;
  for (let i = 0; ; i += 1) {
    const text = line(i);
    // Stays under `bytes`: the command line reads files of at most 10 MiB.
    if (size + Buffer.byteLength(text) + 1 > bytes) return out;
    out.push(text);
    size += Buffer.byteLength(text) + 1;
  }
}

export const item = (i) => ({ id: i, name: `item ${i}`, tags: ['alpha', 'beta', 'γάμμα'], score: ((i * 7919) % 1000) / 10, ok: i % 3 === 0 });

// The same records as a two-space indented document (as files and API responses often come).
export const indentedOf = (bytes) => {
  const items = records(bytes - 4, (i) => JSON.stringify([item(i)], null, 2).slice(2, -2)).map((_, i) => item(i));
  return JSON.stringify(items, null, 2);
};

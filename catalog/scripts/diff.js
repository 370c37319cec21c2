// Text diff of two inputs; "swap" exchanges them first.

export async function run({ action, state: s }, sdk) {
  let left = String(s.left ?? "");
  let right = String(s.right ?? "");
  if (action === "swap") [left, right] = [right, left];
  const output = await sdk.call("diff", { left, right, mode: s.mode });
  return { patch: { left, right, output } };
}

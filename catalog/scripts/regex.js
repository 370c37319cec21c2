// Regular-expression tester on the engine's own ECMAScript expressions: every match with its
// groups, and the replacement text filled in once per match.

const MAX_MATCHES = 10000;

function fill(replacement, match) {
  const text = replacement.replace(/\$(\d+)|\$<([^>]*)>/g, (reference, digits, name) => {
    if (digits !== undefined) {
      if (digits === "0") return match.value;
      const group = match.groups[Number(digits) - 1];
      return group ?? "";
    }
    return Object.hasOwn(match.named, name) ? match.named[name] : "";
  });
  return text.replace(/\\([nt])/g, (_, c) => (c === "n" ? "\n" : "\t"));
}

export async function run({ state: s }) {
  const pattern = String(s.pattern ?? "");
  if (pattern === "") return { patch: { output: "", matches: [] } };
  const flags = String(s.flags ?? "");
  const expression = new RegExp(pattern, flags);
  const input = String(s.input ?? "");
  const repeat = flags.includes("g") || flags.includes("y");

  const matches = [];
  while (matches.length < MAX_MATCHES) {
    const m = expression.exec(input);
    if (!m) break;
    matches.push({
      index: m.index,
      value: m[0],
      groups: m.slice(1).map((g) => (g === undefined ? null : g)),
      // fromEntries defines own members, so a group named __proto__ stays an ordinary member.
      named: m.groups ? Object.fromEntries(Object.entries(m.groups).filter(([, v]) => v !== undefined)) : {},
    });
    if (!repeat) break;
    if (m[0] === "") expression.lastIndex = m.index + 1;
  }

  const replacement = String(s.replacement ?? "");
  let output = "";
  for (const match of matches) output += fill(replacement, match);
  return { patch: { matches, output } };
}

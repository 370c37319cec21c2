// Unix time converter: the input is a timestamp expression in the chosen unit (or an ISO 8601
// date), shown in many formats, in the user's zone and in any number of extra zones.

const MS_PER_UNIT = { Seconds: 1000, Milliseconds: 1, Microseconds: 0.001 };
const MAX_ZONES = 20;

function tokenize(text) {
  const tokens = text.match(/\d+(?:\.\d+)?|[-+*/()]/g) || [];
  if (tokens.join("") !== text.replace(/\s+/g, "")) throw new Error("Invalid timestamp expression");
  return tokens;
}

// sum := product (("+" | "-") product)*; product := factor (("*" | "/") factor)*;
// factor := "-" factor | "(" sum ")" | number.
function evaluate(text) {
  const tokens = tokenize(text);
  let at = 0;
  const sum = () => {
    let value = product();
    while (tokens[at] === "+" || tokens[at] === "-") {
      const op = tokens[at++];
      const right = product();
      value = op === "+" ? value + right : value - right;
    }
    return value;
  };
  const product = () => {
    let value = factor();
    while (tokens[at] === "*" || tokens[at] === "/") {
      const op = tokens[at++];
      const right = factor();
      value = op === "*" ? value * right : value / right;
    }
    return value;
  };
  const factor = () => {
    const token = tokens[at];
    if (token === "-") {
      at++;
      return -factor();
    }
    if (token === "(") {
      at++;
      const value = sum();
      if (tokens[at] !== ")") throw new Error("Missing )");
      at++;
      return value;
    }
    at++;
    const value = token === undefined ? NaN : Number(token);
    if (!Number.isFinite(value)) throw new Error("Invalid number");
    return value;
  };
  const value = sum();
  if (at < tokens.length) throw new Error("Invalid expression");
  return value;
}

function nowInUnit(ms, unit) {
  if (unit === "ISO 8601") return new Date(ms).toISOString();
  if (unit === "Milliseconds") return String(ms);
  if (unit === "Microseconds") return String(ms * 1000);
  return String(Math.floor(ms / 1000));
}

export async function run({ action, state: s }, sdk) {
  const unit = s.unit;
  let input = String(s.input ?? "");
  if (action === "now") {
    const clock = await sdk.call("clock", {});
    input = nowInUnit(clock.now, unit);
  }
  if (input.trim() === "") return { patch: { output: {} } };

  const ms = unit === "ISO 8601"
    ? new Date(input.trim()).getTime()
    : evaluate(input) * (MS_PER_UNIT[unit] ?? 1000);
  // A timestamp that is not a number goes on as null; the formatter says what is wrong with it.
  const timestamp = Number.isFinite(ms) ? ms : null;
  const output = await sdk.call("date.formats", { timestamp, zone: s.zone ?? "" });

  const timezones = Array.isArray(s.timezones) ? s.timezones.slice() : [];
  const draft = String(s.zoneDraft ?? "");
  if (action === "addZone" && draft !== "" && !timezones.includes(draft)) timezones.push(draft);
  timezones.length = Math.min(timezones.length, MAX_ZONES);

  const zones = {};
  for (const zone of timezones) {
    const formats = await sdk.call("date.formats", { timestamp, zone });
    zones[zone] = formats.local;
  }
  return { patch: { input, output, timezones, zones } };
}

// Base64 image encode/decode. An image becomes text in the chosen form; text becomes an image.

const IMAGE_DATA_URL = /^data:image\/(?:png|jpeg|gif|webp|bmp|avif);base64,[A-Za-z0-9+/=\s]+$/;

function byteCount(base64) {
  const padding = base64.endsWith("==") ? 2 : base64.endsWith("=") ? 1 : 0;
  return Math.floor((base64.length * 3) / 4) - padding;
}

function fromImage(image, mode) {
  if (!image) return { input: "", bytes: 0 };
  const raw = image.slice(image.indexOf(",") + 1);
  const input = mode === "Data URL" ? image : mode === "CSS Attribute" ? `url("${image}")` : raw;
  return { input, bytes: byteCount(raw) };
}

function fromText(text) {
  let value = text.trim();
  if (value === "") return { image: "", bytes: 0 };
  value = value.replace(/^url\(["']?/, "").replace(/["']?\)$/, "");
  if (!value.startsWith("data:")) value = "data:image/png;base64," + value;
  if (!IMAGE_DATA_URL.test(value)) throw new Error("Unsupported or invalid image data");
  return { image: value, bytes: byteCount(value.slice(value.indexOf(",") + 1).replace(/\s+/g, "")) };
}

export async function run({ action, state: s }) {
  if (action === "image" || action === "mode") return { patch: fromImage(String(s.image ?? ""), s.mode) };
  return { patch: fromText(String(s.input ?? "")) };
}

// Names for controls that tool packages leave unnamed: buttons captioned with a lone symbol, and fields and
// lists without a label, which would otherwise be announced by their state key ("zoneDraft").
import { table, type Locale, type StringKey } from '../i18n';
import type { UiNode } from './lists';

const GLYPHS: Record<string, StringKey> = { 'ϟ': 'quick', '▣': 'copy', '⚙': 'settings', '×': 'close' };

// What a button captioned with a lone symbol does, in the locale; null for a caption that speaks for itself.
export function glyphTooltip(caption: string, locale: Locale): string | null {
  const key = GLYPHS[caption.trim()];
  return key ? table(locale)[key] : null;
}

const FIELDS: Record<string, { en: string; 'zh-CN': string }> = {
  input: { en: 'Input', 'zh-CN': '输入' },
  unit: { en: 'Unit', 'zh-CN': '单位' },
  zoneDraft: { en: 'Time zone to add', 'zh-CN': '要添加的时区' },
  view: { en: 'View', 'zh-CN': '视图' },
  format: { en: 'Format', 'zh-CN': '格式' },
  indent: { en: 'Indentation', 'zh-CN': '缩进' },
  path: { en: 'JSON path', 'zh-CN': 'JSON 路径' },
  mode: { en: 'Mode', 'zh-CN': '模式' },
  algorithm: { en: 'Algorithm', 'zh-CN': '算法' },
  secret: { en: 'Secret', 'zh-CN': '密钥' },
  pattern: { en: 'Regular expression', 'zh-CN': '正则表达式' },
  flags: { en: 'Flags', 'zh-CN': '标志' },
  replacement: { en: 'Replacement', 'zh-CN': '替换为' },
  standard: { en: 'Encoding standard', 'zh-CN': '编码标准' },
  kind: { en: 'Version', 'zh-CN': '版本' },
  count: { en: 'Count', 'zh-CN': '数量' },
  dialect: { en: 'SQL dialect', 'zh-CN': 'SQL 方言' },
  delimiter: { en: 'Delimiter', 'zh-CN': '分隔符' },
  style: { en: 'Case style', 'zh-CN': '命名风格' },
  language: { en: 'Language', 'zh-CN': '语言' },
  encoding: { en: 'Character encoding', 'zh-CN': '字符编码' },
  separator: { en: 'Separator', 'zh-CN': '分隔符号' },
  level: { en: 'Error correction level', 'zh-CN': '纠错级别' },
};

const FIELD_TYPES = new Set(['input', 'select', 'radio']);

// The unlabelled fields of a UI tree that have a name here: bind → name in the locale.
export function unnamedFields(ui: UiNode | undefined, locale: Locale, found = new Map<string, string>()): Map<string, string> {
  if (!ui) return found;
  const hasLabel = ui.label && typeof ui.label === 'object' && Object.values(ui.label).some((v) => typeof v === 'string' && v !== '');
  if (FIELD_TYPES.has(ui.type) && !hasLabel && typeof ui.bind === 'string' && Object.prototype.hasOwnProperty.call(FIELDS, ui.bind))
    found.set(ui.bind, FIELDS[ui.bind][locale]);
  for (const child of ui.children ?? []) unnamedFields(child, locale, found);
  return found;
}

export const fieldNameId = (bind: string) => `field-name-${bind.replace(/[^a-zA-Z0-9_-]/g, '_')}`;

// Names the controls below `root`. The state key stays in aria-label (what the page has always carried);
// aria-labelledby takes precedence for assistive technology.
export function nameControls(root: HTMLElement, names: Map<string, string>, locale: Locale) {
  for (const button of root.querySelectorAll<HTMLButtonElement>('button')) {
    // A tooltip of our own is redone when the locale changes; one the button brought is left alone.
    if (button.title && button.dataset.glyphTip === undefined) continue;
    const tip = glyphTooltip(button.textContent ?? '', locale);
    if (!tip || button.title === tip) continue;
    button.title = tip;
    button.dataset.glyphTip = '';
    button.setAttribute('aria-label', tip);
  }
  for (const control of root.querySelectorAll<HTMLElement>('input[aria-label], select[aria-label], [role="radiogroup"][aria-label]')) {
    const bind = control.getAttribute('aria-label')!;
    if (names.has(bind)) control.setAttribute('aria-labelledby', fieldNameId(bind));
  }
}

// Interface texts, one table per locale with the same keys.
export type Locale = 'en' | 'zh-CN';

const en = {
  search: 'Search…  ⌘⇧F',
  inputHint: [
    '— Enter Your Text',
    '— Drag/Drop Files',
    '— Right Click → Load from File…',
    '— ⌘ + F to Search',
    '— ⌘ + ⌥ + F to Replace',
  ].join('\n'),
  outputHint: '— Right click → Save to file…',
  copy: 'Copy',
  loadFile: 'Load from File…',
  saveFile: 'Save to File…',
  settings: 'Settings',
  matches: 'matches',
  preview: 'Preview',
  working: 'Running…',
  cancel: 'Cancel',
  copied: 'Copied',
  syncFailed: 'Changes saved locally; sync will retry when online.',
  tools: 'Tools',
  noTools: 'No tools match your search.',
  manage: 'Manage tools',
  sidebar: 'Toggle sidebar',
  pin: 'Pin on top',
  popout: 'Open in separate window',
  localOnly: 'Local processing',
  offline: 'Offline • using local cache',
  guest: 'Local • No account required',
  about: 'Larkspan 0.1.0',
  website: 'Website',
  signin: 'Sign in',
  signout: 'Sign out',
  account: 'Account',
  updateAvailable: 'An official tool update is available.',
  update: 'Update tools',
  close: 'Close',
  saved: 'Saved',
  import: 'Import tool…',
  updates: 'Check for tool updates',
  rollback: 'Restore previous tools',
  sync: 'Sync now',
  language: 'Language',
  shortcut: 'Global shortcut',
  apply: 'Apply',
  manageHint: 'Sign in to synchronize tool order and visibility.',
  merge: 'Import local guest tools into this account?',
  mergeAction: 'Merge local tools',
  up: 'Move up',
  down: 'Move down',
  hide: 'Hide',
  show: 'Show',
  export: 'Export',
  remove: 'Remove',
  importSuccess: 'Tool imported',
  fileInvalid: 'Select a valid .larkspan.json package',
  noKey: 'Configure an official verification key to enable updates.',
  latest: 'Tools are up to date',
  accountsUnavailable: 'Account access will be available later. All tools work locally without an account.',
  deviceHint: 'Confirm this code matches the code in your Larkspan application.',
  awaitLogin: 'Waiting for browser authorization…',
  desktopLogin: 'Continue in browser',
  name: 'Name',
  email: 'Email',
  password: 'Password',
  signup: 'Create account',
  login: 'Sign in',
  configure: 'This login provider is not configured.',
  reset: 'Forgot password?',
  resetSent: 'Password reset requested. Check your email.',
  verifyEmail: 'Check your email to verify your account.',
  offlineAccount: 'Account service unavailable. Local tools remain available.',
  error: 'Error',
  conflict: 'The cloud copy changed. Choose which copy to keep.',
  keepLocal: 'Keep local',
  keepCloud: 'Use cloud',
  dashboard: 'My account',
  annual: 'Annual supporter',
  lifetime: 'Lifetime supporter',
};

export type StringKey = keyof typeof en;

const zh: Record<StringKey, string> = {
  search: '搜索…  ⌘⇧F',
  inputHint: ['— 输入文本', '— 拖放文件', '— 右键 → 从文件加载…', '— ⌘ + F 查找', '— ⌘ + ⌥ + F 替换'].join('\n'),
  outputHint: '— 右键 → 保存到文件…',
  copy: '复制',
  loadFile: '从文件加载…',
  saveFile: '保存到文件…',
  settings: '设置',
  matches: '个匹配',
  preview: '预览',
  working: '正在运行…',
  cancel: '取消',
  copied: '已复制',
  syncFailed: '变更已保存在本地，联网后重试同步。',
  tools: '工具',
  noTools: '没有匹配的工具。',
  manage: '管理工具',
  sidebar: '切换侧边栏',
  pin: '窗口置顶',
  popout: '在独立窗口打开',
  localOnly: '本地处理',
  offline: '离线 · 使用本地缓存',
  guest: '本地运行 · 无需登录',
  about: 'Larkspan 0.1.0',
  website: '官网',
  signin: '登录',
  signout: '退出登录',
  account: '账号',
  updateAvailable: '发现官方工具更新。',
  update: '更新工具',
  close: '关闭',
  saved: '已保存',
  import: '导入工具…',
  updates: '检查工具更新',
  rollback: '恢复上一版工具',
  sync: '立即同步',
  language: '语言',
  shortcut: '全局快捷键',
  apply: '应用',
  manageHint: '登录后可同步工具顺序和显隐。',
  merge: '将游客模式的本地工具导入此账号？',
  mergeAction: '合并本地工具',
  up: '上移',
  down: '下移',
  hide: '隐藏',
  show: '显示',
  export: '导出',
  remove: '移除',
  importSuccess: '工具已导入',
  fileInvalid: '请选择有效的 .larkspan.json 工具包',
  noKey: '配置官方验证公钥后可启用更新。',
  latest: '工具已是最新版本',
  accountsUnavailable: '账号功能稍后开放，所有工具均可免登录在本地使用。',
  deviceHint: '请核对该设备码与 Larkspan 应用内显示的一致。',
  awaitLogin: '等待浏览器授权…',
  desktopLogin: '在浏览器中继续',
  name: '名称',
  email: '邮箱',
  password: '密码',
  signup: '注册账号',
  login: '登录',
  configure: '此登录方式尚未配置。',
  reset: '忘记密码？',
  resetSent: '已请求重置密码，请查看邮件。',
  verifyEmail: '请查看邮件并验证账号。',
  offlineAccount: '账号服务不可用，本地工具仍可正常使用。',
  error: '错误',
  conflict: '云端副本已变更，请选择保留的版本。',
  keepLocal: '保留本地',
  keepCloud: '使用云端',
  dashboard: '账号中心',
  annual: '年度支持者',
  lifetime: '终身支持者',
};

const tables: Record<Locale, Record<StringKey, string>> = { en, 'zh-CN': zh };

export function table(locale: Locale): Record<StringKey, string> {
  return locale === 'zh-CN' ? tables['zh-CN'] : tables.en;
}

export type LocalisedText = { en?: unknown; 'zh-CN'?: unknown } | null | undefined;

// The locale's entry, else English, else ''. An empty entry counts as present.
export function localise(text: unknown, locale: Locale): string {
  if (!text || typeof text !== 'object' || Array.isArray(text)) return '';
  const t = text as Record<string, unknown>;
  if (typeof t[locale] === 'string') return t[locale] as string;
  if (typeof t.en === 'string') return t.en as string;
  return '';
}

export const LOCALE_SETTING = 'larkspan.locale';

// Only "zh-CN" selects Chinese; anything else (or nothing) is English.
export function readStoredLocale(storage: Pick<Storage, 'getItem'> | undefined): Locale {
  try {
    return storage?.getItem(LOCALE_SETTING) === 'zh-CN' ? 'zh-CN' : 'en';
  } catch {
    return 'en';
  }
}

// Links to the service's web pages and the supporter line below them.
import { table, type Locale } from '../i18n';
import { type Api, isObject, replyJson } from './service';

export type Membership = { plan: string; paid_through?: string | null; [key: string]: unknown };

// The service's pages: its origin (else the page's own), with "/zh" for Chinese.
export function siteBase(apiBase: string, pageOrigin: string, locale: Locale): string {
  const base = (apiBase || pageOrigin).replace(/\/+$/, '');
  return locale === 'zh-CN' ? `${base}/zh` : base;
}

export function accountLinks(base: string, signedIn: boolean): { website: string; account: string } {
  return { website: `${base}/website`, account: `${base}${signedIn ? '/dashboard' : '/signin'}` };
}

// Failures show nothing, so every one of them is "no membership".
export async function fetchMembership(api: Api): Promise<Membership | null> {
  try {
    const reply = await api('/api/account');
    if (!reply.ok) return null;
    const body = await replyJson(reply);
    const active = isObject(body) ? body.active : null;
    return isObject(active) && typeof active.plan === 'string' ? (active as Membership) : null;
  } catch {
    return null;
  }
}

// A plain "YYYY-MM-DD" is a calendar day: formatted in UTC so no time zone moves it to a neighbour.
function formatDate(text: string, locale: Locale): string {
  const day = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  const date = day ? new Date(Date.UTC(+day[1], +day[2] - 1, +day[3])) : new Date(text);
  if (Number.isNaN(date.getTime())) return text;
  return new Intl.DateTimeFormat(locale, { dateStyle: 'short', timeZone: day ? 'UTC' : undefined }).format(date);
}

export function membershipLine(membership: Membership, locale: Locale): string {
  const t = table(locale);
  const kind = membership.plan === 'annual' ? t.annual : t.lifetime;
  const until = membership.paid_through;
  return typeof until === 'string' && until !== '' ? `${kind} · ${formatDate(until, locale)}` : kind;
}

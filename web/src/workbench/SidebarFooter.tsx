// The sidebar's footer: account links, membership, sign-in/out and the online badge (default style),
// or the profile button with the about line (moorframe style).
import type { ComponentChildren } from 'preact';
import { table, type Locale } from '../i18n';
import type { Profile } from '../account/profile';

export type FooterProps = {
  moorframe: boolean;
  locale: Locale;
  user: Profile | null;
  online: boolean;
  membership: string | null;
  links: { website: string; account: string };
  // Desktop links go to the system browser instead of navigating the page.
  onLink: (e: MouseEvent, url: string) => void;
  onSignIn: () => void;
  onSignOut: () => void;
  onProfile: () => void;
};

function UserIcon() {
  return (
    <svg viewBox="0 0 24 24" width="18" height="18" fill="none" stroke="currentColor" stroke-width="1.75" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">
      <circle cx="12" cy="8" r="4" />
      <path d="M4 20c1.5-3.5 4.5-5 8-5s6.5 1.5 8 5" />
    </svg>
  );
}

function ExternalLink({ href, onLink, children }: { href: string; onLink: FooterProps['onLink']; children: ComponentChildren }) {
  return (
    <a href={href} target="_blank" rel="noopener noreferrer" onClick={(e) => onLink(e, href)}>
      {children}
    </a>
  );
}

export function SidebarFooter(p: FooterProps) {
  const t = table(p.locale);
  const badge = p.online ? t.guest : t.offline;
  if (p.moorframe) {
    const initial = p.user ? [...p.user.name][0]?.toUpperCase() : undefined;
    return (
      <footer class="sidebar-footer">
        <button type="button" class="profile-button" title={p.user ? t.account : t.signin} onClick={p.user ? p.onProfile : p.onSignIn}>
          <span class="avatar">{initial ?? <UserIcon />}</span>
          <span class="profile-text">
            <span class="profile-name">{p.user ? p.user.name : t.signin}</span>
            <span class="profile-detail" title={p.user ? p.user.email : badge}>
              {p.user ? p.user.email : badge}
            </span>
          </span>
        </button>
        <div class="about-line">
          <span class="about">{t.about}</span>
          <ExternalLink href={p.links.website} onLink={p.onLink}>
            {t.website} ↗
          </ExternalLink>
        </div>
      </footer>
    );
  }
  return (
    <footer class="sidebar-footer">
      <nav class="account-links">
        <ExternalLink href={p.links.website} onLink={p.onLink}>
          {t.website}
        </ExternalLink>
        <ExternalLink href={p.links.account} onLink={p.onLink}>
          {t.dashboard}
        </ExternalLink>
      </nav>
      {p.membership && <span class="membership">{p.membership}</span>}
      <button type="button" class="button account-button" onClick={p.user ? p.onSignOut : p.onSignIn}>
        {p.user ? `${p.user.name} · ${t.signout}` : t.signin}
      </button>
      <span class="badge">{badge}</span>
      <span class="about">{t.about}</span>
    </footer>
  );
}

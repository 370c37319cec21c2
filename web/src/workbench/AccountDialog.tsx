// The account dialog: device sign-in on the desktop; e-mail, providers and password reset in a browser.
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { table, type Locale } from '../i18n';
import { completeDeviceLogin, isDesktop, openExternal } from '../bridge';
import { AccountDialogModel, type DialogMessage } from '../account/dialog';
import type { Api } from '../account/service';

type Props = { locale: Locale; api: Api; onClose: () => void; onSignedIn: () => void };

export function AccountDialog({ locale, api, onClose, onSignedIn }: Props) {
  const t = table(locale);
  const desktop = isDesktop();
  const signedIn = useRef(onSignedIn);
  signedIn.current = onSignedIn;
  const model = useMemo(
    () =>
      new AccountDialogModel({
        api,
        openExternal,
        completeLogin: completeDeviceLogin,
        navigate: (url) => location.assign(url),
        pageUrl: location.href,
        pageOrigin: location.origin,
        onSignedIn: () => signedIn.current(),
      }),
    [],
  );
  const [s, setState] = useState(model.snapshot());
  useEffect(() => {
    const stop = model.subscribe(setState);
    void model.open();
    return () => {
      stop();
      model.close();
    };
  }, [model]);

  const text = (m: DialogMessage) => ('key' in m ? t[m.key] : m.text);
  const { methods, busy } = s;
  const noMethod = !methods.emailEnabled && !methods.google && !methods.github;
  const signUp = s.mode === 'signUp';

  const provider = (id: 'google' | 'github', caption: string) => (
    <button type="button" class="button provider" disabled={busy || !methods[id]} title={methods[id] ? undefined : t.configure} onClick={() => void model.providerSignIn(id)}>
      {caption}
    </button>
  );

  let body = null;
  if (s.unavailable) body = <p class="dialog-note">{t.offlineAccount}</p>;
  else if (!s.loaded) body = null;
  else if (noMethod) body = <p class="dialog-note">{t.accountsUnavailable}</p>;
  else if (desktop)
    body = (
      <div class="device-login">
        <p class="dialog-note">{t.deviceHint}</p>
        {s.userCode !== null && (
          <div class="user-code-block">
            <code class="user-code" data-testid="user-code">
              {s.userCode}
            </code>
            <span class="dialog-note">{t.awaitLogin}</span>
          </div>
        )}
        <button type="button" class="button primary" disabled={busy} onClick={() => void model.deviceSignIn()}>
          {t.desktopLogin}
        </button>
      </div>
    );
  else
    body = (
      <div class="browser-login">
        {methods.emailEnabled && (
          <form
            class="email-form"
            onSubmit={(e) => {
              e.preventDefault();
              void model.submit();
            }}
          >
            {signUp && (
              <label class="field">
                <span>{t.name}</span>
                <input class="input" name="name" autocomplete="name" value={s.name} onInput={(e) => model.setField('name', e.currentTarget.value)} />
              </label>
            )}
            <label class="field">
              <span>{t.email}</span>
              <input class="input" type="email" name="email" required autocomplete="email" value={s.email} onInput={(e) => model.setField('email', e.currentTarget.value)} />
            </label>
            <label class="field">
              <span>{t.password}</span>
              <input
                class="input"
                type="password"
                name="password"
                required
                minLength={8}
                autocomplete={signUp ? 'new-password' : 'current-password'}
                value={s.password}
                onInput={(e) => model.setField('password', e.currentTarget.value)}
              />
            </label>
            <div class="dialog-actions">
              <button type="submit" class="button primary" disabled={busy}>
                {signUp ? t.signup : t.login}
              </button>
              <button type="button" class="button" onClick={() => model.toggleMode()}>
                {signUp ? t.login : t.signup}
              </button>
            </div>
          </form>
        )}
        <div class="providers">
          {provider('google', 'Google')}
          {provider('github', 'GitHub')}
        </div>
        {methods.emailEnabled && (
          <button type="button" class="link-button" onClick={() => void model.resetPassword()}>
            {t.reset}
          </button>
        )}
      </div>
    );

  return (
    <div
      class="dialog-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div class="dialog account-dialog" role="dialog" aria-modal="true" aria-labelledby="account-dialog-title">
        <header class="dialog-header">
          <h2 id="account-dialog-title">{t.account}</h2>
          <button type="button" class="button" onClick={onClose}>
            {t.close}
          </button>
        </header>
        {body}
        {s.message && !s.unavailable && (
          <p class="dialog-message" role="status">
            {text(s.message)}
          </p>
        )}
      </div>
    </div>
  );
}

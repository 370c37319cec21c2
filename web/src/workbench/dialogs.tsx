// The dialogs load on first use: none of them is part of the first frame.
import type { ComponentProps } from 'preact';
import type { AccountDialog as Account } from './AccountDialog';
import type { ConflictDialog as Conflict } from './ConflictDialog';
import type { ManageDialog as Manage } from './ManageDialog';
import { lazyComponent } from './widgets/lazy';

export const AccountDialog = lazyComponent<ComponentProps<typeof Account>>(() => import('./AccountDialog').then((m) => m.AccountDialog));
export const ConflictDialog = lazyComponent<ComponentProps<typeof Conflict>>(() => import('./ConflictDialog').then((m) => m.ConflictDialog));
export const ManageDialog = lazyComponent<ComponentProps<typeof Manage>>(() => import('./ManageDialog').then((m) => m.ManageDialog));

import { traceStartUp } from './bridge/trace';
import { render } from 'preact';
import { Workbench } from './workbench/Workbench';
import { adoptLaunchKey, core, isDesktop } from './bridge';
import type { Package } from './workbench/lists';
import { prefetchLater } from './workbench/widgets/lazy';
import { readBootData } from './boot';
import './styles.css';

traceStartUp();
// Marks the desktop for styles and tests that tell the two settings apart.
if (isDesktop()) document.documentElement.dataset.host = 'desktop';

// Web mode: the launch key moves from the address's fragment into this tab before the first core call.
adoptLaunchKey();
// The desktop writes the catalog and configuration into the page; otherwise the catalog is asked for first,
// so its answer travels while the first frame is drawn.
const boot = readBootData();
const catalogRequest = boot.catalog ? Promise.resolve(boot.catalog) : core<Package[]>('catalog');
// Web mode's server draws the workbench's frame into the page for the first paint; the first render takes its
// place in the same task, so no paint falls between the two.
const root = document.getElementById('app')!;
root.replaceChildren();
render(<Workbench catalogRequest={catalogRequest} boot={boot} />, root);
// What later tools and dialogs need is fetched once the workbench is drawn, so their first use does not wait.
catalogRequest.then(prefetchLater, prefetchLater);

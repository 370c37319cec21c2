import { traceStartUp } from './bridge/trace';
import { render } from 'preact';
import { Workbench } from './workbench/Workbench';
import { adoptLaunchKey, core, isDesktop } from './bridge';
import type { Package } from './workbench/lists';
import { prefetchLater } from './workbench/widgets/lazy';
import './styles.css';

traceStartUp();
// Marks the desktop for styles and tests that tell the two settings apart.
if (isDesktop()) document.documentElement.dataset.host = 'desktop';

// Web mode: the launch key moves from the address's fragment into this tab before the first core call.
adoptLaunchKey();
// Asked for first: the answer travels while the first frame is drawn.
const catalogRequest = core<Package[]>('catalog');
render(<Workbench catalogRequest={catalogRequest} />, document.getElementById('app')!);
// What later tools and dialogs need is fetched once the workbench is drawn, so their first use does not wait.
catalogRequest.then(prefetchLater, prefetchLater);

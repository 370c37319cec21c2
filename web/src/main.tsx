import { render } from 'preact';
import { Workbench } from './workbench/Workbench';
import { core } from './bridge';
import type { Package } from './workbench/lists';
import './styles.css';

// Asked for first: the answer travels while the first frame is drawn.
const catalogRequest = core<Package[]>('catalog');
render(<Workbench catalogRequest={catalogRequest} />, document.getElementById('app')!);

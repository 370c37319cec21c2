import { render } from 'preact';
import { Workbench } from './workbench/Workbench';
import './styles.css';

render(<Workbench />, document.getElementById('app')!);

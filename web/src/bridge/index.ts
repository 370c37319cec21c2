export * from './host';
export * from './launchKey';
export * from './platform';
export * from './runClient';

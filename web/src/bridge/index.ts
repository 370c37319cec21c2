export * from './host';
export * from './platform';
export * from './runClient';

// The events entry for `import`: the same functions as `require('orvane-webtransport/events')`.
import events from './events.js';

export const { frames, watch, whenRegistered, lastFailure, stats, ConnectionError,
  ClientWatcher } = events;
export default events;

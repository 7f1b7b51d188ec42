// The same declarations through require, as a CommonJS program sees them.
import orvane = require('orvane-webtransport');

const client = new orvane.WebTransportClient('https://relay.test/');
const status: orvane.ConnectionStatus = client.status();
const frame: Buffer | null = client.recv();
export const seen = [status, frame, client.send(new Uint8Array(1))];

// Each line marked "rejected" must fail to compile, and no other line may.
import { ConnectionStatus, WebTransportClient } from 'orvane-webtransport';

const client = new WebTransportClient('https://relay.test/');
new WebTransportClient(); // rejected: the URL is required
new WebTransportClient(443); // rejected: the URL is text
new WebTransportClient('https://relay.test/', 42); // rejected: the digest is text or null
new WebTransportClient('https://relay.test/', null, { pollMicroseconds: '0' }); // rejected: a number
client.send([1, 2, 3]); // rejected: a plain Array of numbers is not a frame
client.send('frame'); // rejected: nor is a string
client.send(); // rejected: send takes one frame
const ip: string = client.assignedIp(); // rejected: null before any address
const first: Buffer = client.recv(); // rejected: null when nothing waits
const text: string = client.macBytes(); // rejected: bytes are numbers
const reported: typeof ConnectionStatus.Error = client.status(); // rejected: never reported
ConnectionStatus.Connected = 1; // rejected: the enumeration's members are read-only in types
client.close(); // rejected: no such member

export const used = [ip, first, text, reported];

import { frames, watch, whenRegistered } from 'orvane-webtransport/events';
watch(client).on('frame', (frame: string) => frame); // rejected: frames are Buffers
watch(client).on('registred', () => 0); // rejected: no such event
whenRegistered(client, { timeout: '5s' }); // rejected: the timeout is in milliseconds
frames(client, { signal: true }); // rejected: a signal is an AbortSignal

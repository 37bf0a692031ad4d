// Boot data and views as the program builds them, with every text in the chosen language.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
// The program's own text tables, one file per language.
const TEXTS = path.join(here, '..', '..', 'tray', 'assets', 'texts');
const table = (lang) => JSON.parse(fs.readFileSync(path.join(TEXTS, lang + '.json'), 'utf8'));
export const STRINGS = { en: table('en'), de: table('de'), ka: table('ka') };

const DOT = ' \u00b7 ';

export function text(lang, key, a, b) {
  let value = STRINGS[lang][key] ?? key;
  if (a !== undefined) value = value.split('{0}').join(String(a));
  if (b !== undefined) value = value.split('{1}').join(String(b));
  return value;
}

// A name as the program puts it into a sentence: isolated, and cut to 63 characters and "…"
// when it is longer than 64.
export function named(name) {
  const characters = [...String(name)];
  const shown = characters.length > 64 ? characters.slice(0, 63).join('') + '\u2026' : characters.join('');
  return '\u2068' + shown + '\u2069';
}

export const AGENT_IDS = Array.from({ length: 8 }, (_, i) => (i + 1).toString(16).repeat(64));

export const NETWORKS = [
  { cidr: '10.20.0.0/16', label: '10.20.0.0/16' + DOT + 'Ethernet', preselected: true },
  { cidr: '192.168.10.0/24', label: '192.168.10.0/24' + DOT + 'Wi-Fi', preselected: true },
  { cidr: '100.64.0.0/10', label: '100.64.0.0/10' + DOT + 'VPN', preselected: false },
];

const SERVICE_CHECKS = {
  running: (lang) => [
    check('service', 'ok', text(lang, 'svc.service'), text(lang, 'svc.service.ok', text(lang, 'svc.running'), named('LocalService'))),
    check('auto', 'ok', text(lang, 'svc.auto'), text(lang, 'svc.auto.ok')),
    check('nologin', 'ok', text(lang, 'svc.nologin'), text(lang, 'svc.nologin.ok', named('LocalService'))),
  ],
  stopped: (lang) => [
    check('service', 'bad', text(lang, 'svc.service'), text(lang, 'svc.service.ok', text(lang, 'svc.stopped'), named('LocalService')), 'start'),
    check('auto', 'ok', text(lang, 'svc.auto'), text(lang, 'svc.auto.ok')),
    check('nologin', 'ok', text(lang, 'svc.nologin'), text(lang, 'svc.nologin.ok', named('LocalService'))),
  ],
  pending: (lang) => [
    check('service', 'bad', text(lang, 'svc.service'), text(lang, 'svc.service.ok', text(lang, 'svc.pending'), named('LocalService')), 'start'),
    check('auto', 'ok', text(lang, 'svc.auto'), text(lang, 'svc.auto.ok')),
    check('nologin', 'ok', text(lang, 'svc.nologin'), text(lang, 'svc.nologin.ok', named('LocalService'))),
  ],
  missing: (lang) => [
    check('service', 'bad', text(lang, 'svc.service'), text(lang, 'svc.service.missing'), 'install'),
    check('auto', 'bad', text(lang, 'svc.auto'), text(lang, 'svc.service.missing')),
    check('nologin', 'bad', text(lang, 'svc.nologin'), text(lang, 'svc.nologin.missing')),
  ],
  unknown: (lang) =>
    ['service', 'auto', 'nologin'].map((id) =>
      check(id, 'unknown', text(lang, 'svc.' + id), text(lang, 'svc.unknown', 'access denied')),
    ),
};

function check(id, status, title, detail, fix = null) {
  return { detail, fix, id, status, title };
}

// One binding as its row in the view. `state` is its own state; `service` the service's.
export function viewLink(lang, { index = 0, database = 'Lab', name = 'WS-0417', state = 'connected', relay = 'https://relay-eu.kavro.example:443/', tunnels = [], lastContact, service = 'running', mode = 'self' } = {}) {
  const down = service === 'missing' || service === 'stopped' || service === 'pending';
  const stale = down && (state === 'connected' || state === 'connecting');
  const effective = stale ? 'offline' : state;
  const agent = AGENT_IDS[index];
  const relayHost = !stale && state !== 'revoked' && relay ? relay.replace(/^.*?:\/\//, '').split('/')[0] : '';
  const modeText = mode === 'gateway' ? text(lang, 'mode.gateway') : text(lang, 'mode.self');
  const stateText = text(lang, 'state.' + effective);
  const shown = stale ? [] : tunnels;
  return {
    agent_id: agent,
    agent_id_short: agent.slice(0, 12) + '…',
    database,
    last_contact: lastContact ?? text(lang, 'time.now'),
    mode_text: modeText,
    name,
    relay: relayHost || text(lang, 'relay.none'),
    relay_line: relayHost ? text(lang, 'link.relay', named(relayHost)) : '',
    remove_confirm: text(lang, 'link.remove.confirm', named(database)),
    remove_signin: text(lang, 'link.remove.signin', named(database)),
    revoked: state === 'revoked',
    state: effective,
    state_text: stateText,
    summary: [text(lang, 'link.computer', named(name)), modeText, stateText].join(DOT),
    tunnels: shown,
    tunnels_text: shown.length ? String(shown.length) : text(lang, 'tunnels.none'),
  };
}

// A whole view. `links` are options of viewLink (their `service` is filled in).
export function buildView(lang, { links = [], service = 'running', hostname = 'WS-0417', networks = NETWORKS, autostart = 'user', logging = false } = {}) {
  const rows = links.map((options, index) => viewLink(lang, { index, service, ...options }));
  const live = rows.filter((row) => !row.revoked);
  const down = service === 'missing' || service === 'stopped' || service === 'pending';
  let state = 'not-enrolled';
  if (live.length > 0) state = live[0].state;
  else if (rows.length > 0) state = 'revoked';
  const linked = live.length > 0;
  const noteKey = down && state === 'offline' ? 'note.stopped' : 'note.' + state;
  const first = live[0];
  const svcState = { running: 'running', stopped: 'stopped', pending: 'pending', missing: 'missing', unknown: 'unknown' }[service];
  const checks = SERVICE_CHECKS[service](lang);
  const loggingLocked = service !== 'running';
  return {
    account_note: text(lang, 'link.account.note', text(lang, 'mode.self')),
    add_limit: text(lang, 'link.add.limit', '8'),
    agent_id: live.length === 1 ? first.agent_id : '',
    agent_id_short: live.length === 1 ? first.agent_id_short : '—',
    autostart: {
      detail: text(lang, autostart === 'user' ? 'tray.user' : 'tray.off'),
      locked: false,
      on: autostart === 'user',
      title: text(lang, 'tray.title'),
    },
    can_add: live.length < 8,
    checks,
    hostname,
    last_contact: linked ? first.last_contact : '—',
    linked,
    links: rows,
    logging: {
      detail:
        text(lang, logging ? 'svc.logging.on' : 'svc.logging.off') +
        (loggingLocked ? ' ' + text(lang, service === 'missing' ? 'svc.logging.install' : 'svc.logging.needs') : ''),
      locked: loggingLocked,
      on: logging,
      title: text(lang, 'svc.logging'),
    },
    mode_text: first ? first.mode_text : '—',
    name: live.length === 1 ? first.name : '—',
    networks,
    note: text(lang, noteKey),
    portal: 'kavro.example',
    state,
    state_text: text(lang, 'state.' + state),
    svc_state: svcState,
    tunnels: first ? first.tunnels : [],
    tunnels_text: first ? first.tunnels_text : text(lang, 'tunnels.none'),
    version_text: text(lang, 'footer.version', '0.1.21'),
  };
}

// The boot object as the window writes it: lang, strings, tab, view.
export function boot(lang, view, tab) {
  return { lang, strings: STRINGS[lang], tab: tab ?? (view.linked ? 'status' : 'link'), view };
}

export const TUNNELS = [
  { since: '09:14', target: '10.20.4.12:3389', user: 'anna.berg@kavro.example' },
  { since: '10:02', target: '127.0.0.1:22', user: 'ops' },
];

export const DATABASE_NAMES = ['Lab', 'Head office', 'Warehouse Nord', 'Clinic', 'Branch 2', 'Backup site', 'Workshop', 'Training'];

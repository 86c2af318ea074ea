// The teams' names (given to the page, or from the match's log) and the
// words for an entity and for how it left the game.
(function() {
'use strict';

const page = self.VelimPage;
const {$, KIND_LABEL, ui} = page;

const NAME_LIMIT = 60;

function teamName(t) {
  return ui.names ? ui.names[t] : `Team ${t === 0 ? 'A' : 'B'}`;
}

// "team B", or "beta (B)" when the bots' names are known.
function teamLabel(t) {
  const letter = t === 0 ? 'A' : 'B';
  return ui.names ? `${ui.names[t]} (${letter})` : `team ${letter}`;
}

function cleanName(v) {
  if (typeof v !== 'string') return null;
  const text = v.replace(/[\u0000-\u001f\u007f]/g, ' ').trim();
  return text ? text.slice(0, NAME_LIMIT) : null;
}

// Names given to the page (./velim view --names, or names=A&names=B in
// the address) win over the log's.
function givenNames() {
  const embedded = $('velim-names');
  let list = null;
  if (embedded) {
    try {
      list = JSON.parse(new TextDecoder().decode(page.base64Bytes(embedded.textContent)));
    } catch {
      list = null;
    }
  } else {
    list = new URLSearchParams(location.search).getAll('names');
  }
  if (!Array.isArray(list) || list.length !== 2) return null;
  const names = list.map(cleanName);
  return names[0] && names[1] ? names : null;
}

function namesFrom(sidecar) {
  const given = givenNames();
  if (given) return given;
  const bots = sidecar && sidecar.bots;
  if (!bots || typeof bots !== 'object') return null;
  const names = [cleanName(bots.A), cleanName(bots.B)];
  return names[0] && names[1] ? names : null;
}
function entityName(kind, id, team) {
  return `${KIND_LABEL[kind] || 'Unit'} ${id} (${teamLabel(team)})`;
}

// One sentence for how an entity left the game (see ReplayModel.deathOf).
function explain(d) {
  const by = d.by && d.by.kind ? entityName(d.by.kind, d.by.id, d.by.team) : d.by ? `unit ${d.by.id}` : null;
  const what = entityName(d.kind, d.id, d.team);
  switch (d.cause) {
    case 'shot':
      return `${what} shot by ${by}`;
    case 'attacked':
      return `${what} destroyed by an attack of ${by}`;
    case 'damaged':
      return `${what} destroyed by damage`;
    case 'destroyed_by_owner':
      return `${what} destroyed by its owner, ${by}`;
    case 'resigned': {
      const message = ui.model.resign_message;
      return `${what} removed: ${teamLabel(d.team)} resigned${by && d.by.id !== d.id ? ` (${by})` : ''}${
          message ? ` — “${message}”` : ''}`;
    }
    case 'self_destructed':
      return `${what} self-destructed`;
    case 'exception':
      return `${what} removed: its turn raised an exception`;
    case 'own_turn':
      return `${
          what} removed in its own turn: it self-destructed or its turn raised an exception (the match log beside the replay would tell)`;
    case 'failed_to_start':
      return `${what} removed: its bot failed to start`;
    default:
      return `${what} removed`;
  }
}

Object.assign(page, {entityName, explain, namesFrom, teamLabel, teamName});
})();

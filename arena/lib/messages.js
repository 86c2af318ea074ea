// What the arena tells a team about its bot, in the team's own terms: the
// engine speaks of "Bot A" and of the module it loads a bot as; a team reads
// "your bot" and "main.py", and on a match page each side by its team's name.
'use strict';

// The engine's words for a bot's side, in a team's words.
function forTeam(text) {
  return String(text || '')
      .replace(/^Bot A\b/, 'Your bot')
      .replace(/\b[Bb]ot A\b/g, 'your bot')
      .replace(/\bteam A\b/g, 'your team')
      .replace(/module 'player_mod'/g, 'your main.py')
      .replace(/\bplayer_mod\b/g, 'main.py');
}

// A match's words about its sides (win conditions, reasons) with the teams' names.
function withTeamNames(text, nameA, nameB) {
  if (!text) return text;
  const name = (side) => (side === 'A' ? nameA : nameB);
  return String(text)
      .replace(/\b[Bb]ot ([AB])\b/g, (_, s) => `${name(s)}'s bot`)
      .replace(/\bteam ([AB])\b/g, (_, s) => name(s))
      .replace(/module 'player_mod'/g, "the bot's main.py")
      .replace(/\bplayer_mod\b/g, 'main.py');
}

// A turn the engine gave up on: "[round R unit U A kind] [runner] unit U
// (team A) did not stop by its hard deadline".
const HARD_DEADLINE =
    /\[round (\d+) unit (\d+) A [^\]]*\] \[runner\] unit \d+ \(team A\) did not stop by its hard deadline/;

// The message of a validation (arena_job.py's answer), for the team: what
// failed, and for a bot that ran out of time, which limit and which turn.
function validationMessage(answer, {turnTimeoutMs, validationTimeoutMs}) {
  if (answer.valid === true) return '';
  const record = answer.record || {};
  if (/No space left on device|ENOSPC|disk is full/.test(
          `${answer.error || ''} ${answer.stderr_tail || ''} ${record.stderr_tail || ''}`))
    return "your bot could not be validated: the arena's disk is full; tell the organisers, and upload it again once there is room";
  if (answer.error) return `your bot could not be validated: ${answer.error}`;
  const stuck = HARD_DEADLINE.exec(record.stderr_tail || '');
  if (stuck) {
    return `your bot's turn in round ${stuck[1]} (unit ${stuck[2]}) ran past the turn limit of ${
        turnTimeoutMs} ms and was still running at the engine's hard deadline (50 times the limit), so the trial match against idle was ended`;
  }
  if (record.status === 'timeout') {
    return `the trial match against idle did not end within its ${
        Math.round(validationTimeoutMs / 1000)} s (the turn limit is ${turnTimeoutMs} ms); keep your turns short`;
  }
  return forTeam(answer.message);
}

module.exports = {
  forTeam,
  withTeamNames,
  validationMessage
};

// The push-to-talk button without a browser: gestures and the microphone's
// opening driven by hand, the clock passed in.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { MIN_RECORDING_MS, PushToTalk } from '../../web/js/walkie_model.js';

// A gesture script: each step is [gesture, the view's action the model names].
// "open" stands for the microphone having opened; "stop@ms" for an ended
// recording after ms of recording.
function run(steps) {
  const ptt = new PushToTalk();
  const got = [];
  for (const [step] of steps) {
    if (step === 'open') got.push(ptt.opened(0) ? 'stop' : 'none');
    else if (step.startsWith('stop@')) got.push(ptt.stop(Number(step.slice(5))));
    else got.push(ptt[step.replace(/\(.*\)/, '')](step.includes('(leaving)')));
    if (got.at(-1) === 'start') ptt.begin();
  }
  assert.deepEqual(got, steps.map(([, want]) => want));
  return ptt;
}

test('gestures start and end a recording as a user expects', () => {
  const cases = {
    // Click to start, click again to send; the press of the second click ends it.
    'click, click': [['click', 'start'], ['open', 'none'], ['press', 'stop'], ['stop@2000', 'send'], ['click', 'none']],
    // Held past the hold time: records until the release; the click after it does nothing.
    'hold and release': [['press', 'arm'], ['held', 'start'], ['open', 'none'], ['release', 'stop'], ['stop@1500', 'send'],
      ['click', 'none'], ['click', 'start']],
    // Leaving the button ends a hold; no click follows, so hold mode ends too.
    'hold and leave': [['press', 'arm'], ['held', 'start'], ['open', 'none'], ['release(leaving)', 'stop'], ['stop@1500', 'send'],
      ['click', 'start']],
    // A release while the microphone opens ends the recording once it is open.
    'release while opening': [['press', 'arm'], ['held', 'start'], ['release', 'stop'], ['stop@0', 'later'], ['open', 'stop']],
    // A touch records until it ends; releases without hold mode do nothing.
    'touch': [['touchStart', 'start'], ['open', 'none'], ['touchEnd', 'stop'], ['stop@5000', 'send'], ['release', 'none'],
      ['touchEnd', 'none']],
    // Pressing a second time during a clicked recording never starts another.
    'press while opening': [['click', 'start'], ['press', 'stop'], ['stop@0', 'later'], ['click', 'none'], ['open', 'stop']],
  };
  for (const [name, steps] of Object.entries(cases)) {
    try {
      run(steps);
    } catch (err) {
      err.message = `${name}: ${err.message}`;
      throw err;
    }
  }
});

test('a recording shorter than the minimum is dropped; one opening or none running is not ended twice', () => {
  const ptt = new PushToTalk();
  assert.equal(ptt.stop(0), 'none');
  assert.equal(ptt.begin(), true);
  assert.equal(ptt.begin(), false, 'one recording at a time');
  assert.equal(ptt.opened(10_000), false);
  assert.deepEqual([ptt.tick(), ptt.tick()], [1, 2]);
  assert.equal(ptt.stop(10_000 + MIN_RECORDING_MS - 1), 'short');
  assert.equal(ptt.busy, false);
  assert.equal(ptt.stop(20_000), 'none');
  ptt.begin();
  assert.equal(ptt.opened(20_000), false);
  assert.equal(ptt.seconds, 0, 'the counter starts again');
  assert.equal(ptt.stop(20_000 + MIN_RECORDING_MS), 'send');
  // A microphone that fails to open leaves the button ready and forgets a release.
  ptt.begin();
  assert.equal(ptt.stop(0), 'later');
  ptt.failed();
  assert.equal(ptt.busy, false);
  ptt.begin();
  assert.equal(ptt.opened(0), false);
});

test('the voice message playing is the last one started until it stops', () => {
  const ptt = new PushToTalk();
  ptt.play('a.wav');
  ptt.play('b.wav');
  ptt.stopped('a.wav');
  assert.equal(ptt.playing, 'b.wav');
  ptt.stopped('b.wav');
  assert.equal(ptt.playing, null);
});

import { describe, expect, it } from 'vitest';
import { CLOSING_EVENT, closeAnswer } from './windowClose';

/** An outbox whose sending ends when the test says (or its bound passes first). */
function outbox() {
  let sending = 0;
  const waiting: ((all: boolean) => void)[] = [];
  return {
    edits: {
      sent: (ms: number) =>
        sending === 0
          ? Promise.resolve(true)
          : new Promise<boolean>((r) => {
              waiting.push(r);
              setTimeout(() => r(false), ms);
            }),
      sending: () => sending,
    },
    add: () => void sending++,
    finish: () => {
      sending = 0;
      for (const r of waiting.splice(0)) r(true);
    },
  };
}

describe("the window's close", () => {
  it('waits for the keys the window handed on that have not arrived yet, then for their edits to be sent', async () => {
    const page = new EventTarget();
    const box = outbox();
    // on a clock that stands still: the keys' arrival decides, not how long they took
    const answer = closeAnswer(page as unknown as Window, box.edits, () => 0);
    page.dispatchEvent(new Event('keydown'));
    const closing = answer(5000, 3);
    // the last two keys arrive after the question, each making an edit, then the core answers them
    await new Promise((r) => setTimeout(r, 20));
    for (let i = 0; i < 2; i++) {
      page.dispatchEvent(new Event('keydown'));
      box.add();
    }
    await new Promise((r) => setTimeout(r, 20));
    box.finish();
    await expect(closing).resolves.toEqual({ seen: 3, sending: 0, done: true });
  });

  it('answers how far it got when a question passes its bound, and the next question goes on from there', async () => {
    let clock = 0;
    const page = new EventTarget();
    const box = outbox();
    const answer = closeAnswer(page as unknown as Window, box.edits, () => (clock += 10));
    // a long backlog: one key seen of 300, then the rest and their edits
    page.dispatchEvent(new Event('keydown'));
    await expect(answer(100, 300)).resolves.toEqual({ seen: 1, sending: 0, done: false });
    for (let i = 0; i < 299; i++) page.dispatchEvent(new Event('keydown'));
    box.add();
    await expect(answer(100, 300)).resolves.toEqual({ seen: 300, sending: 1, done: false });
    box.finish();
    await expect(answer(100, 300)).resolves.toEqual({ seen: 300, sending: 0, done: true });
  });

  it('tells the page once that the window is closing, at the first question', async () => {
    const page = new EventTarget();
    let told = 0;
    page.addEventListener(CLOSING_EVENT, () => told++);
    const answer = closeAnswer(page as unknown as Window, outbox().edits, () => 0);
    expect(told).toBe(0);
    await answer(0, 0);
    await answer(0, 0);
    expect(told).toBe(1);
  });
});

import { describe, expect, it } from 'vitest';
import { closeAnswer } from './windowClose';

describe("the window's close", () => {
  it('waits for the keys the window handed on that have not arrived yet, then for their edits to be sent', async () => {
    const page = new EventTarget();
    const asked: number[] = [];
    let sending = 0;
    // on a clock that stands still: the keys' arrival decides, not how long they took
    const answer = closeAnswer(page as unknown as Window, async (ms) => {
      asked.push(sending);
      return ms > 0;
    }, () => 0);
    page.dispatchEvent(new Event('keydown'));
    const closing = answer(5000, 3);
    // the last two keys arrive after the question, each making an edit
    await new Promise((r) => setTimeout(r, 20));
    for (let i = 0; i < 2; i++) {
      page.dispatchEvent(new Event('keydown'));
      sending++;
    }
    await expect(closing).resolves.toBe(true);
    expect(asked).toEqual([2]);
  });

  it('gives up at its bound when a key never arrives', async () => {
    let clock = 0;
    const answer = closeAnswer(new EventTarget() as unknown as Window, async () => true, () => (clock += 10));
    await expect(answer(100, 1)).resolves.toBe(false);
  });
});

// Memory requests from the screens. Each new request gets a fresh request id; when a request's
// outcome is unknown (the call itself failed, or its reply could not be read) the id is kept, and
// sending the same command again resends it under that id, so that a request that did reach the
// core is answered from its journal instead of running twice.
import { ClientFailure } from '../api/errors';
import { newId } from '../api/ids';
import type { MemoryCommand } from './panel';
import type { MemoryReceipt } from './records';

export type SendMemory = (projectId: string, command: MemoryCommand, requestId: string) => Promise<MemoryReceipt>;

const outcomeUnknown = (e: unknown) => !(e instanceof ClientFailure) || e.code === undefined;

export class MemorySender {
  private readonly held = new Map<string, string>();

  constructor(
    private readonly send: SendMemory,
    private readonly makeId: () => string = newId,
  ) {}

  private key(projectId: string, command: MemoryCommand): string {
    return JSON.stringify([projectId, command]);
  }

  /** The request id the next send of this command will use, when one is kept. */
  kept(projectId: string, command: MemoryCommand): string | undefined {
    return this.held.get(this.key(projectId, command));
  }

  async run(projectId: string, command: MemoryCommand): Promise<MemoryReceipt> {
    const key = this.key(projectId, command);
    const requestId = this.held.get(key) ?? this.makeId();
    try {
      const receipt = await this.send(projectId, command, requestId);
      this.held.delete(key);
      return receipt;
    } catch (e) {
      if (outcomeUnknown(e)) this.held.set(key, requestId);
      else this.held.delete(key);
      throw e;
    }
  }
}

// Photo tiles for the board view: each tile is asked for once, at most six at a time (a render
// can take a while), and a queued tile that has left the view is dropped before it is asked for.

export type TileState = { src: string } | { failed: true };

export type FetchTile = (assetId: string, level: number, x: number, y: number) => Promise<string>;

export const tileKey = (assetId: string, level: number, x: number, y: number) => `${assetId}/${level}/${x}/${y}`;

export class TileLoader {
  private readonly states = new Map<string, TileState>();
  private readonly queued = new Map<string, [string, number, number, number]>();
  private running = 0;

  constructor(
    private readonly fetchTile: FetchTile,
    private readonly onChange: () => void,
    readonly limit = 6,
  ) {}

  state(key: string): TileState | undefined {
    return this.states.get(key);
  }

  /** Asks for a tile unless it is known, asked for or queued already. */
  request(assetId: string, level: number, x: number, y: number): void {
    const key = tileKey(assetId, level, x, y);
    if (this.states.has(key) || this.queued.has(key) || this.pending.has(key)) return;
    this.queued.set(key, [assetId, level, x, y]);
    this.pump();
  }

  /** Drops queued tiles that are not in `wanted`; tiles already asked for finish. */
  keepOnly(wanted: Set<string>): void {
    for (const key of [...this.queued.keys()]) if (!wanted.has(key)) this.queued.delete(key);
  }

  private readonly pending = new Set<string>();

  private pump(): void {
    while (this.running < this.limit && this.queued.size > 0) {
      const [key, args] = this.queued.entries().next().value as [string, [string, number, number, number]];
      this.queued.delete(key);
      this.pending.add(key);
      this.running++;
      this.fetchTile(...args)
        .then(
          (src) => this.states.set(key, { src }),
          () => this.states.set(key, { failed: true }),
        )
        .finally(() => {
          this.pending.delete(key);
          this.running--;
          this.onChange();
          this.pump();
        });
    }
  }
}

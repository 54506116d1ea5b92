// Who wrote a stored record, in the photographer's words: the local owner's stored principal
// ("local-owner", or "user:local-owner" where a record names the user kind) shows as its display
// name; any other name shows as stored.
const LOCAL_OWNER = new Set(['local-owner', 'user:local-owner']);

/** The display name of a stored author, in Chinese; the caller translates it with `t.sentence`. */
export function authorName(author: string): string {
  return LOCAL_OWNER.has(author) ? '本地所有者' : author;
}

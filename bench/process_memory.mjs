// The memory of a process tree, per process: VmRSS (each shared library page counted once per process
// that maps it) and PSS (/proc/PID/smaps_rollup: a shared page divided among the processes mapping
// it, so the PSS of processes add up to the memory they take together), with each process's PSS
// broken down by what is mapped (from /proc/PID/smaps), and USS (the pages only the process holds,
// whatever else runs on the machine: a shared library's PSS falls as other programs map it too).
import { readFileSync, readdirSync, readlinkSync } from 'node:fs';
import path from 'node:path';

// What a mapping is, by its path: the first whose pattern matches.
const KINDS = [
  ['webkit', /libwebkit2gtk|libwebkitgtk|libWPE/],
  ['jsc', /libjavascriptcore/],
  ['icu', /libicu/],
  ['gl', /libLLVM|libgallium|_dri\.so|libEGL|libGLX|libGL\.|libGLES|libgbm|libglapi|libdrm|libvulkan|libepoxy|libxshmfence/],
  ['gtk', /libgtk|libgdk|libglib|libgio|libgobject|libcairo|libpango|libharfbuzz|libfreetype|libfontconfig|libatk|libsoup|libgst/],
  ['shmem', /^\/memfd:|^\/dev\/shm|^\/SYSV|\(deleted\)$/],
];

/** Every process of the tree below `pid` (it included), parents first. */
export function processTree(pid) {
  const parents = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parents.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  return tree;
}

/** One process: { pid, name, rss, pss, own (USS), kinds: Map(kind → PSS) } in KiB, or null when it is gone. */
export function processMemory(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = Number(/VmRSS:\s+(\d+)/.exec(status)?.[1] ?? 0);
    const name = /Name:\s+(\S+)/.exec(status)?.[1] ?? '?';
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(rollup)?.[1] ?? 0);
    const pss = field('Pss');
    // what only this process holds (USS): neither the machine's other processes nor this tree's share it
    const own = field('Private_Clean') + field('Private_Dirty');
    const program = programName(pid);
    const kinds = new Map();
    let kind = 'anon';
    for (const line of readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
      const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
      if (header) {
        const file = header[1];
        if (!file || file.startsWith('[')) kind = 'anon';
        else if (program && path.basename(file) === program) kind = 'program';
        else kind = KINDS.find(([, pattern]) => pattern.test(file))?.[0] ?? 'other libs';
        continue;
      }
      const pssLine = /^Pss:\s+(\d+)/.exec(line);
      if (pssLine) kinds.set(kind, (kinds.get(kind) ?? 0) + Number(pssLine[1]));
    }
    return { pid, name, rss, pss, own, kinds };
  } catch {
    return null;
  }
}

/** The program's file name, or '' where it cannot be read. */
function programName(pid) {
  try {
    return path.basename(readlinkSync(`/proc/${pid}/exe`));
  } catch {
    return '';
  }
}

const mib = (kib) => (kib / 1024).toFixed(0);

/** The tree's memory as a line: RSS, PSS and USS summed, then each process's with its PSS by kind. */
export function treeMemory(pid) {
  const each = processTree(pid).map(processMemory).filter((p) => p && p.rss > 0);
  const rss = each.reduce((s, p) => s + p.rss, 0);
  const pss = each.reduce((s, p) => s + p.pss, 0);
  const own = each.reduce((s, p) => s + p.own, 0);
  const parts = each.map((p) => {
    const kinds = [...p.kinds].filter(([, k]) => k >= 1024).sort((a, b) => b[1] - a[1]);
    return `${p.name} RSS ${mib(p.rss)} PSS ${mib(p.pss)} USS ${mib(p.own)} [${kinds.map(([k, v]) => `${k} ${mib(v)}`).join(', ')}]`;
  });
  return { rss, pss, own, text: `RSS ${mib(rss)} MiB, PSS ${mib(pss)} MiB, USS ${mib(own)} MiB (${parts.join('; ')})` };
}

/**
 * The CPU time (user and system, seconds) each process of the tree below `pid` has spent so far, by
 * the process's name (Chromium's by its --type: renderer, gpu-process, …): a Map(name → seconds).
 */
export function treeCpu(pid) {
  const tick = 100; // USER_HZ
  const byName = new Map();
  for (const p of processTree(pid)) {
    try {
      const stat = readFileSync(`/proc/${p}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const seconds = (Number(fields[11]) + Number(fields[12])) / tick;
      let name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const type = /--type=([\w-]+)/.exec(readFileSync(`/proc/${p}/cmdline`, 'utf8'))?.[1];
      if (type) name = type;
      byName.set(name, (byName.get(name) ?? 0) + seconds);
    } catch {
      // gone meanwhile
    }
  }
  return byName;
}

/** What each process name spent between two `treeCpu` readings: "name 1.23 s, …", largest first. */
export function cpuSpent(before, after) {
  return [...after]
    .map(([name, s]) => [name, s - (before.get(name) ?? 0)])
    .filter(([, s]) => s >= 0.005)
    .sort((a, b) => b[1] - a[1])
    .map(([name, s]) => `${name} ${s.toFixed(2)} s`)
    .join(', ');
}

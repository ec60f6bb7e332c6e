// The memory of the station's processes, read from /proc: the program and
// the engine's web and network processes, those started with the
// station's private profile folder (the engine's processes inherit it).
// The session and accessibility buses that an X server without a desktop
// starts belong to the desktop, the driver to the test: left out.
import { closeSync, openSync, readdirSync, readFileSync, readSync } from "node:fs";

export type StationRole = "program" | "web" | "network";

export interface ProcessMemory {
  role: StationRole;
  pid: number;
  rssKb: number;
  pssKb: number;
  /** The proportional share of anonymous memory (heaps, the page's), of files (libraries) and of shared memory. */
  pssAnonKb: number;
  pssFileKb: number;
  pssShmemKb: number;
}

function roleOf(comm: string): StationRole | null {
  // The bare engine program the station's window is measured against.
  if (comm.startsWith("dorvane-station") || comm.startsWith("bare-engine-win")) return "program";
  if (comm.startsWith("WebKitWebProces")) return "web";
  if (comm.startsWith("WebKitNetworkPr")) return "network";
  return null;
}

function rollup(pid: number): Omit<ProcessMemory, "role" | "pid"> {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (f: string) => Number(new RegExp(`^${f}:\\s+(\\d+) kB`, "m").exec(text)?.[1] ?? 0);
  return {
    rssKb: field("Rss"),
    pssKb: field("Pss"),
    pssAnonKb: field("Pss_Anon"),
    pssFileKb: field("Pss_File"),
    pssShmemKb: field("Pss_Shmem"),
  };
}

/** Every process of the station whose profile folder is `configHome`, program first. */
export function stationProcesses(configHome: string): ProcessMemory[] {
  const found: ProcessMemory[] = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    const pid = Number(name);
    try {
      const role = roleOf(readFileSync(`/proc/${pid}/comm`, "utf8"));
      if (!role) continue;
      const env = readFileSync(`/proc/${pid}/environ`, "utf8").split("\0");
      if (!env.includes(`XDG_CONFIG_HOME=${configHome}`)) continue;
      found.push({ role, pid, ...rollup(pid) });
    } catch {
      // Gone meanwhile, or not ours to read.
    }
  }
  const order: StationRole[] = ["program", "web", "network"];
  return found.sort((a, b) => order.indexOf(a.role) - order.indexOf(b.role) || a.pid - b.pid);
}

const PAGE = 4096;

/** The address ranges of a process that hold resident pages. */
function residentRanges(pid: number): Array<[number, number]> {
  const ranges: Array<[number, number]> = [];
  let range: [number, number] | null = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const header = /^([0-9a-f]+)-([0-9a-f]+) /.exec(line);
    if (header) {
      range = [parseInt(header[1]!, 16), parseInt(header[2]!, 16)];
      continue;
    }
    const rss = /^Rss:\s+(\d+) kB/.exec(line);
    if (rss && range && Number(rss[1]) > 0) ranges.push(range);
  }
  return ranges;
}

/**
 * The resident memory of a set of processes with every physical page
 * counted once, however many of them map it: what their PSS adds up to
 * when no other process shares their libraries, independent of what else
 * runs on the machine. Reads the page map, which needs root; null without.
 */
export function distinctResidentKb(pids: number[]): number | null {
  const frames = new Set<number>();
  const buffer = Buffer.alloc(8 * 4096);
  for (const pid of pids) {
    let fd: number;
    try {
      fd = openSync(`/proc/${pid}/pagemap`, "r");
    } catch {
      continue;
    }
    try {
      for (const [start, end] of residentRanges(pid)) {
        for (let page = start / PAGE; page < end / PAGE; ) {
          const count = Math.min(4096, end / PAGE - page);
          const read = readSync(fd, buffer, 0, count * 8, page * 8);
          for (let i = 0; i < read / 8; i++) {
            const high = buffer.readUInt32LE(i * 8 + 4);
            if ((high & 0x80000000) === 0) continue; // not present
            const frame = (high & 0x7fffff) * 2 ** 32 + buffer.readUInt32LE(i * 8);
            if (frame === 0) return null; // frames hidden: not root
            frames.add(frame);
          }
          page += count;
        }
      }
    } catch {
      // Gone meanwhile.
    } finally {
      closeSync(fd);
    }
  }
  return (frames.size * PAGE) / 1024;
}

export const mb = (kb: number): string => (kb / 1024).toFixed(0);

export interface MemoryTotals {
  rssKb: number;
  pssKb: number;
  /** Every page once (`distinctResidentKb`); null without root. */
  onceKb: number | null;
}

export function memoryTotals(processes: ProcessMemory[]): MemoryTotals {
  return {
    rssKb: processes.reduce((sum, p) => sum + p.rssKb, 0),
    pssKb: processes.reduce((sum, p) => sum + p.pssKb, 0),
    onceKb: distinctResidentKb(processes.map((p) => p.pid)),
  };
}

/** "program 80 / 40, web 300 / 200, network 60 / 20; all 440 / 260, each page once 250 MB" (RSS / PSS). */
export function describeMemory(processes: ProcessMemory[], total: MemoryTotals = memoryTotals(processes)): string {
  const each = processes.map((p) => `${p.role} ${mb(p.rssKb)} / ${mb(p.pssKb)}`).join(", ");
  const once = total.onceKb === null ? "" : `, each page once ${mb(total.onceKb)}`;
  return `${each}; all ${mb(total.rssKb)} / ${mb(total.pssKb)}${once} MB (${processes.length} processes)`;
}

/**
 * The mappings of one process that hold the most proportional memory,
 * grouped by what they map (a file, the heap, or anonymous memory).
 */
export function largestMappings(pid: number, count = 12): Array<{ what: string; pssKb: number; rssKb: number }> {
  const groups = new Map<string, { pssKb: number; rssKb: number }>();
  let current = "";
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const header = /^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \d+\s*(.*)$/.exec(line);
    if (header) {
      current = header[1] || "[anonymous]";
      continue;
    }
    const field = /^(Pss|Rss):\s+(\d+) kB/.exec(line);
    if (!field) continue;
    const group = groups.get(current) ?? { pssKb: 0, rssKb: 0 };
    if (field[1] === "Pss") group.pssKb += Number(field[2]);
    else group.rssKb += Number(field[2]);
    groups.set(current, group);
  }
  return [...groups]
    .map(([what, g]) => ({ what, ...g }))
    .sort((a, b) => b.pssKb - a.pssKb)
    .slice(0, count);
}

export interface StartOptions {
  /** The vek-twin binary; default $VEK_TWIN_BIN, then vek-twin on PATH. */
  bin?: string;
  /** The boot world: a scenario name or file; default $VEK_TWIN_SCENARIO. */
  scenario?: string;
  /** A seed document (object, JSON text or file) applied at boot and after every reset; default $VEK_TWIN_SEED. */
  seed?: string | object;
  /** More command-line options for the twin. */
  args?: string[];
  /** The environment to start the twin in; default process.env. */
  env?: NodeJS.ProcessEnv;
  bootTimeoutMs?: number;
}

export class Control {
  constructor(url: string, options?: { timeoutMs?: number });
  /** The boot reset: the world, network shaping, random seed and egress retention; boot: false, the world alone. */
  reset(options?: { boot?: boolean }): Promise<void>;
  seed(document: object | string): Promise<any>;
  scenario(name: string): Promise<any>;
  clock(change: { set: string } | { advanceMs: number }): Promise<any>;
  network(change?: { enabled?: boolean; profile?: object }): Promise<any>;
  inspect(query?: { register?: string; key?: string }): Promise<any>;
  events(query?: { since?: number; kind?: string }): Promise<any[]>;
  call(method: string, path: string, body?: object | string, query?: Record<string, unknown>): Promise<any>;
}

export interface Twin {
  url: string;
  addr: string;
  pid: number;
  control: Control;
  /** SIGTERM, then SIGKILL after graceMs (default 5000). */
  stop(graceMs?: number): Promise<void>;
  /** Null while the twin runs; once it has ended, how: "twin exited (signal 11)". */
  exited(): string | null;
  consoleLines(mark?: number): string[];
  consoleMark(): number;
  /** Waits until the twin has printed what it was about to print (at most 1 s). */
  settleConsole(): Promise<void>;
  /** Marks a test's start in the twin's output, for testLines. */
  markTest(name: string): Promise<TestMark>;
  /** The console lines from the marked test's start on (at most the last 100). */
  testLines(mark: TestMark): string[];
  /** Wraps a test function: a failure's message ends with the twin's console lines from while it ran. */
  withConsole<A extends unknown[], R>(fn: (...args: A) => R | Promise<R>): (...args: A) => Promise<R>;
}

export interface TestMark {
  since: number;
  number: number;
}

export interface UseTwinOptions extends StartOptions {
  /** Reset the twin to its boot state before each test; default true. */
  reset?: boolean;
}

export function startTwin(options?: StartOptions): Promise<Twin>;
/** For node:test: the twin of the file or describe block, filled in once it has started; stop() is always safe. */
export function useTwin(options?: UseTwinOptions): Partial<Twin> & { stop(): Promise<void> };
export function findBinary(explicit?: string, env?: NodeJS.ProcessEnv): string;

export class TwinError extends Error {}
export class ControlError extends Error {
  method: string;
  path: string;
  status: number;
  twinMessage: string;
}

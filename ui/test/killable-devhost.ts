// A development host over a data folder that outlives it: the test can kill
// the process outright and start a new one on the same files.
export { startDevhostAt, type DevhostProcess as KillableDevhost } from "./devhost-process";

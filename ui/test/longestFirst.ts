import { BaseSequencer, type TestSpecification } from "vitest/node";

/**
 * A sequencer that starts the files that take longest first, so that none of
 * them begins when the others are nearly done and the run waits for it
 * alone. `files` are paths from the configuration's folder, longest first;
 * the rest keep the runner's own order after them. A file missing from the
 * list only loses its head start.
 */
export function longestFirst(files: readonly string[]): typeof BaseSequencer {
  const headStart = (spec: TestSpecification) => {
    const at = files.findIndex((file) => spec.moduleId.endsWith(`/${file}`));
    return at < 0 ? files.length : at;
  };
  return class LongestFirst extends BaseSequencer {
    override async sort(specs: TestSpecification[]): Promise<TestSpecification[]> {
      const ordered = await super.sort(specs);
      return ordered
        .map((spec, i) => ({ spec, i }))
        .sort((a, b) => headStart(a.spec) - headStart(b.spec) || a.i - b.i)
        .map(({ spec }) => spec);
    }
  };
}

// A recording's stored lines joined with the live results that came while they were read.

/**
 * The stored lines followed by the results that came while they were read. The client adds a line
 * to the row just after it sends the result, so the stored lines may already end with the first of
 * them: the longest run of them that the stored lines end with is not added again. `same` tells
 * two lines alike.
 */
export function takeUp<T>(row: T[], early: T[], same: (a: T, b: T) => boolean = (a, b) => a === b): T[] {
  for (let k = Math.min(row.length, early.length); k > 0; k--) {
    if (early.slice(0, k).every((l, i) => same(l, row[row.length - k + i]))) return [...row, ...early.slice(k)];
  }
  return [...row, ...early];
}

import { describe, expect, it, vi } from "vitest";
import { render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { Pagination, normalizePage, normalizePageCount } from "./Pagination";

const label = (page: number, count: number) => `${page} of ${count}`;

describe("Pagination", () => {
  it("with no pages shows 1 of 1 and both buttons disabled", () => {
    render(<Pagination page={1} pageCount={0} onPageChange={() => {}} pageLabel={label} previousLabel="Prev" nextLabel="Next" />);
    expect(screen.getByText("1 of 1")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Prev" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
  });

  it("clamps page 7.9 of 5 to the last page and reports the neighbours of the clamped page", async () => {
    const onPageChange = vi.fn();
    render(<Pagination page={7.9} pageCount={5} onPageChange={onPageChange} pageLabel={label} previousLabel="Prev" nextLabel="Next" />);
    expect(screen.getByText("5 of 5")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Next" })).toBeDisabled();
    await userEvent.click(screen.getByRole("button", { name: "Prev" }));
    expect(onPageChange).toHaveBeenCalledWith(4);
  });

  it("shows its default texts in Russian inside a labelled navigation", () => {
    render(<Pagination page={2} pageCount={3} onPageChange={() => {}} ariaLabel="Страницы" />);
    expect(screen.getByRole("navigation", { name: "Страницы" })).toBeInTheDocument();
    expect(screen.getByText("Страница 2 из 3")).toHaveAttribute("aria-live", "polite");
    expect(screen.getByRole("button", { name: "Предыдущая страница" })).toBeEnabled();
    expect(screen.getByRole("button", { name: "Следующая страница" })).toBeEnabled();
  });

  it.each([
    [0, 1],
    [-3, 1],
    [3.7, 3],
    [Number.NaN, 1],
    [Number.POSITIVE_INFINITY, 1],
  ])("a page count of %s counts as %s", (given, expected) => {
    expect(normalizePageCount(given)).toBe(expected);
  });

  it.each([
    [7.9, 5, 5],
    [2.9, 5, 2],
    [0, 5, 1],
    [-4, 5, 1],
    [Number.NaN, 5, 1],
    [Number.POSITIVE_INFINITY, 5, 5],
    [Number.NEGATIVE_INFINITY, 5, 1],
  ])("page %s of %s is shown as %s", (page, count, expected) => {
    expect(normalizePage(page, count)).toBe(expected);
  });
});

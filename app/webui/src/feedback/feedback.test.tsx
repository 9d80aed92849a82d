import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeAll, describe, expect, it } from "vitest";
import i18n from "../i18n";
import { setClient } from "../ipc/transport";
import { installFakeApp } from "../test/fakeApp";
import { FakeClock } from "../test/fakeClock";
import { ConfirmProvider, useConfirm, type Confirm, type ConfirmRequest } from "./confirm";
import { useConfigToasts, useKernelToasts } from "./eventToasts";
import { FeedbackProviders } from "./FeedbackProviders";
import { KernelTaskProvider, useKernelTask, type RunTask } from "./task";
import { ToastProvider, useToast, type ToastApi } from "./toast";

beforeAll(() => i18n.changeLanguage("en-US"));
afterEach(() => {
  cleanup();
  setClient(null);
});

function Grab<T>({ hook, into }: { hook: () => T; into: { current?: T } }) {
  into.current = hook();
  return null;
}

function mountToasts() {
  const clock = new FakeClock();
  const api: { current?: ToastApi } = {};
  render(
    <ToastProvider clock={clock}>
      <Grab hook={useToast} into={api} />
    </ToastProvider>,
  );
  const texts = () => [...document.querySelectorAll(".toast .toast-message")].map((e) => e.textContent);
  return { clock, api: api as { current: ToastApi }, texts };
}

describe("toasts", () => {
  it("keep the last five: a sixth drops the oldest at once", async () => {
    const { api, texts } = mountToasts();
    act(() => ["a", "b", "c", "d", "e", "f"].forEach((m) => api.current.info(m)));
    expect(texts()).toEqual(["b", "c", "d", "e", "f"]);
  });

  it.each([
    ["an error stays 8000 ms", { kind: "error" as const, message: "x" }, 8000],
    ["anything else 2400 ms", { kind: "warn" as const, message: "x" }, 2400],
    ["a plain text is a success of 2400 ms", "x", 2400],
    ["a given duration wins", { message: "x", duration: 500 }, 500],
  ])("%s, then leaves within 220 ms", async (_, input, ms) => {
    const { api, clock, texts } = mountToasts();
    act(() => void api.current.push(input));
    await clock.advance(ms - 1);
    expect(texts()).toEqual(["x"]);
    await clock.advance(1);
    expect(document.querySelector(".toast.leaving")).not.toBeNull();
    await clock.advance(220);
    expect(texts()).toEqual([]);
  });

  it("a duration of 0 stays until closed, and the close button dismisses", async () => {
    const { api, clock, texts } = mountToasts();
    act(() => void api.current.push({ kind: "error", duration: 0 }));
    await clock.advance(60_000);
    expect(texts()).toEqual(["Operation failed"]);
    await act(async () => screen.getByLabelText("Close").click());
    await clock.advance(220);
    expect(texts()).toEqual([]);
    expect(clock.pending()).toBe(0);
  });

  it("error toasts are assertive alerts, others polite status, with the sub-text", () => {
    const { api } = mountToasts();
    act(() => {
      api.current.error("Bad", "why");
      api.current.success("Good");
    });
    expect(screen.getByRole("alert").getAttribute("aria-live")).toBe("assertive");
    expect(screen.getByRole("alert").querySelector(".toast-sub")!.textContent).toBe("why");
    expect(screen.getByRole("status").querySelector(".toast-sub")).toBeNull();
  });

  it("outside the provider is a programming error", () => {
    const into: { current?: ToastApi } = {};
    expect(() => render(<Grab hook={useToast} into={into} />)).toThrow("useToast must be used inside <ToastProvider>");
  });
});

function mountConfirm() {
  const c: { current?: Confirm } = {};
  render(
    <ConfirmProvider>
      <Grab hook={useConfirm} into={c} />
      <button>outside</button>
    </ConfirmProvider>,
  );
  return (req: ConfirmRequest) => {
    let p!: Promise<unknown>;
    act(() => void (p = c.current!(req)));
    return p;
  };
}

describe("confirmations", () => {
  it("Escape answers the cancel value in every dialog", async () => {
    const ask = mountConfirm();
    const user = userEvent.setup();
    const danger = ask({ title: "D", cancelValue: "no" });
    await user.keyboard("{Escape}");
    await expect(danger).resolves.toBe("no");
    const plain = ask({ title: "P", danger: false });
    await user.keyboard("{Escape}");
    await expect(plain).resolves.toBe(false);
  });

  it("Enter confirms a plain dialog, not a danger one, and not over a focused button", async () => {
    const ask = mountConfirm();
    const user = userEvent.setup();
    const danger = ask({ title: "D" });
    await user.keyboard("{Enter}");
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    await user.keyboard("{Escape}");
    await expect(danger).resolves.toBe(false);

    const plain = ask({ title: "P", danger: false, confirmValue: "yes" });
    // The confirm button took the focus; Enter on it presses it once.
    expect(document.activeElement?.textContent).toBe("Confirm");
    screen.getByRole("alertdialog").focus();
    await user.keyboard("{Enter}");
    await expect(plain).resolves.toBe("yes");

    const focusedCancel = ask({ title: "Q", danger: false });
    screen.getByText("Cancel").focus();
    await user.keyboard("{Enter}");
    await expect(focusedCancel).resolves.toBe(false);
  });

  it("a click on the backdrop cancels; the tertiary button answers its value", async () => {
    const ask = mountConfirm();
    const user = userEvent.setup();
    const a = ask({ title: "A" });
    await user.click(screen.getByTestId("confirm-backdrop"));
    await expect(a).resolves.toBe(false);
    const b = ask({ title: "B", tertiaryText: "Later" });
    await user.click(screen.getByText("Later"));
    await expect(b).resolves.toBe("tertiary");
  });

  it("the second press of a double click, whose first opened the dialog, leaves it open", async () => {
    const ask = mountConfirm();
    const a = ask({ title: "Quit?" });
    const backdrop = await screen.findByTestId("confirm-backdrop");
    fireEvent.mouseDown(backdrop, { detail: 2 });
    fireEvent.mouseUp(backdrop, { detail: 2 });
    fireEvent.click(backdrop, { detail: 2 });
    expect(screen.getByRole("alertdialog")).toBeTruthy();
    fireEvent.mouseDown(backdrop, { detail: 1 });
    await expect(a).resolves.toBe(false);
  });

  it("queued requests show one after another and each gets its own answer", async () => {
    const ask = mountConfirm();
    const user = userEvent.setup();
    const first = ask({ title: "First", message: "line one\nline two" });
    const second = ask({ title: "Second", danger: false });
    expect(screen.getAllByRole("alertdialog")).toHaveLength(1);
    expect(screen.getByText("line two").tagName).toBe("P");
    await user.click(screen.getByText("Delete"));
    await expect(first).resolves.toBe(true);
    expect(screen.getByRole("heading").textContent).toBe("Second");
    await user.click(screen.getByText("Cancel"));
    await expect(second).resolves.toBe(false);
    expect(screen.queryByRole("alertdialog")).toBeNull();
  });

  it("danger dialogs default to the red Delete; plain ones to Confirm", () => {
    const ask = mountConfirm();
    void ask({});
    expect(screen.getByText("Delete").className).toContain("btn-danger");
    expect(screen.getByText("Confirm action")).toBeTruthy();
    expect(screen.getByText("This cannot be undone. Continue?")).toBeTruthy();
    expect(screen.getByText("Esc to cancel · click a button to confirm")).toBeTruthy();
  });

  it("outside the provider every question is answered no", async () => {
    const c: { current?: Confirm } = {};
    render(<Grab hook={useConfirm} into={c} />);
    await expect(c.current!({ title: "x" })).resolves.toBe(false);
  });
});

function mountTasks(clock: FakeClock) {
  const run: { current?: RunTask } = {};
  render(
    <KernelTaskProvider clock={clock}>
      <Grab hook={useKernelTask} into={run} />
    </KernelTaskProvider>,
  );
  return run as { current: RunTask };
}
const overlay = () => screen.queryByTestId("task-overlay");
const label = () => overlay()?.querySelector(".task-label")?.textContent;

describe("task overlay", () => {
  it("shows a quick task for the writing time plus the done state, then resolves with its result", async () => {
    const clock = new FakeClock(0);
    const run = mountTasks(clock);
    let result: unknown;
    act(() => void run.current({ label: "Saving", work: () => new Promise((r) => clock.setTimeout(() => r(42), 50)) }).then((v) => (result = v)));
    await clock.advance(699);
    expect(label()).toBe("Saving");
    await clock.advance(1);
    expect(label()).toBe("Done");
    expect(overlay()!.querySelector(".task-sub")!.textContent).toBe("ok · committed");
    await clock.advance(619);
    expect(overlay()).not.toBeNull();
    await clock.advance(1);
    expect(overlay()).toBeNull();
    expect(result).toBe(42);
  });

  it("uses the random part of its minimums", async () => {
    const clock = new FakeClock(0.5);
    const run = mountTasks(clock);
    act(() => void run.current({ label: "L", needsRestart: true }));
    await clock.advance(899);
    expect(label()).toBe("L");
    await clock.advance(1);
    expect(label()).toBe("Restarting core…");
    await clock.advance(1499);
    expect(label()).toBe("Restarting core…");
    await clock.advance(1);
    expect(label()).toBe("Done");
  });

  it("a failed work with a restart skips the restart, ends aborted and rejects", async () => {
    const clock = new FakeClock(0);
    const run = mountTasks(clock);
    let error: unknown;
    act(() => void run.current({ label: "Apply", needsRestart: true, work: () => Promise.reject("bad yaml") }).catch((e) => (error = e)));
    await clock.advance(700);
    expect(label()).toBe("Operation failed");
    expect(overlay()!.className).toContain("failed");
    expect(overlay()!.querySelector(".task-sub")!.textContent).toBe("aborted");
    await clock.advance(620);
    expect(overlay()).toBeNull();
    expect(error).toBe("bad yaml");
  });

  it("runs tasks strictly one after another, past a failure", async () => {
    const clock = new FakeClock(0);
    const run = mountTasks(clock);
    const order: string[] = [];
    act(() => {
      void run.current({ label: "one", work: async () => void order.push("one") }).catch(() => {});
      void run.current({ label: "two", work: async () => (order.push("two"), Promise.reject("x")) }).catch(() => {});
      void run.current({ label: "three", work: async () => void order.push("three") });
    });
    await clock.advance(100);
    expect(order).toEqual(["one"]);
    await clock.advance(1320);
    expect(order).toEqual(["one", "two"]);
    await clock.advance(1320);
    expect(order).toEqual(["one", "two", "three"]);
    expect(label()).toBe("three");
  });
});

function EventToasts() {
  useKernelToasts();
  useConfigToasts();
  return null;
}

describe("engine and configuration toasts", () => {
  it("the first status read as failed shows one failure toast; recovery shows one success", async () => {
    const app = installFakeApp({ kernel_status: { state: "failed", error: "exit status 1: bad config" } });
    const clock = new FakeClock();
    render(
      <FeedbackProviders clock={clock}>
        <EventToasts />
      </FeedbackProviders>,
    );
    await clock.advance(0);
    app.push("kernel:state-changed", { state: "failed", error: "again" });
    await clock.advance(0);
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual(["✕Kernel failed to startexit status 1: bad config×"]);
    act(() => app.push("kernel:state-changed", { state: "running" }));
    expect(screen.getByRole("status").textContent).toBe("✓Kernel recoveredkernel running×");
    act(() => app.push("kernel:state-changed", { state: "failed" }));
    expect(screen.getAllByRole("alert").at(-1)!.textContent).toBe("✕Kernel failed to startkernel failed×");
  });

  it.each([
    ["an engine that ended by itself and runs again", ["starting", "running"], [["Kernel stopped unexpectedly and was restarted", "Connections open at that moment were dropped"]]],
    ["a stop and a start", ["stopping", "stopped", "starting", "running"], []],
    ["an engine that ended by itself and could not start again", ["starting", "failed"], [["Kernel failed to start", "kernel failed"]]],
    ["two respawns", ["starting", "running", "starting", "running"], [["Kernel stopped unexpectedly and was restarted", "Connections open at that moment were dropped"], ["Kernel stopped unexpectedly and was restarted", "Connections open at that moment were dropped"]]],
  ])("running, then %s", async (_, states, toasts) => {
    const app = installFakeApp({ kernel_status: { state: "running" } });
    render(
      <FeedbackProviders>
        <EventToasts />
      </FeedbackProviders>,
    );
    await act(async () => {});
    for (const state of states) act(() => app.push("kernel:state-changed", { state, pid: null, started_at_ms: null }));
    const shown = [...document.querySelectorAll(".toast")].map((t) => [t.querySelector(".toast-message")!.textContent, t.querySelector(".toast-sub")!.textContent]);
    expect(shown).toEqual(toasts);
  });

  it("an event before the status answer wins over it", async () => {
    let answer!: (v: unknown) => void;
    const app = installFakeApp({ kernel_status: () => new Promise((r) => (answer = r)) });
    render(
      <FeedbackProviders>
        <EventToasts />
      </FeedbackProviders>,
    );
    await act(async () => {});
    act(() => app.push("kernel:state-changed", { state: "running" }));
    await act(async () => answer({ state: "failed", error: "stale" }));
    expect(screen.queryAllByRole("alert")).toEqual([]);
  });

  it.each([
    ["a hot reload", "config:reloaded", { source: "user", strategy: "reload", applied: true }, "Config applied", "Hot-reloaded"],
    ["a restart", "config:reloaded", { source: "user", strategy: "restart", applied: true }, "Config applied", "Kernel restarted"],
    ["TUN not restored", "config:reloaded", { source: "subscription", strategy: "restart", applied: true, tunRestoreFailed: true }, "Config applied", "Applied, but TUN couldn't be restored — re-enable it to reconnect"],
    ["a subscription sync", "config:reloaded", { source: "subscription", strategy: "reload", applied: true }, null, null],
    ["nothing applied", "config:reloaded", { source: "user", applied: false }, null, null],
    ["a failure with text", "config:reload-failed", "yaml: line 3", "Failed to apply config", "yaml: line 3"],
    ["a failure without text", "config:reload-failed", "", "Failed to apply config", "Kernel reload failed"],
  ])("%s", async (_, event, payload, message, sub) => {
    const app = installFakeApp({ kernel_status: { state: "running" } });
    render(
      <FeedbackProviders>
        <EventToasts />
      </FeedbackProviders>,
    );
    await act(async () => {});
    act(() => app.push(event, payload));
    const toasts = document.querySelectorAll(".toast");
    if (message === null) return expect(toasts).toHaveLength(0);
    expect([...toasts].map((t) => [t.querySelector(".toast-message")!.textContent, t.querySelector(".toast-sub")!.textContent])).toEqual([[message, sub]]);
  });
});


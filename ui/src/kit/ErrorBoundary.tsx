// Catches a failure while drawing one region of the window (the sidebar, a tab, a sheet, the
// settings, the agent) so the rest keeps working: the region shows what went wrong in the page's
// language, with Try again and the region's own way back (close the tab, the sheet, ...).

import { Component, type ErrorInfo, type ReactNode } from "react";
import { localized } from "../i18n/lang";
import { Button } from "./controls";

export interface RegionBack {
  /** The button's text: Chinese, English. */
  label: [string, string];
  run: () => void;
}

export interface ErrorBoundaryProps {
  /** The region's name inside the sentence: Chinese, English ("这个标签", "this tab"). */
  region: [string, string];
  /** A way back out of the region; Try again is always offered. */
  back?: RegionBack;
  /** A change of this value (another tab, another sheet) starts the region afresh. */
  resetKey?: unknown;
  /** Wraps the error card, for regions that must stay in their frame (an overlay, a column). */
  frame?: (card: ReactNode) => ReactNode;
  className?: string;
  children?: ReactNode;
}

interface State {
  error: Error | null;
  key: unknown;
}

/** The readable text of what was thrown. */
export function failureText(error: unknown): string {
  if (error instanceof Error) return error.message || error.name;
  if (typeof error === "string") return error;
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export class ErrorBoundary extends Component<ErrorBoundaryProps, State> {
  state: State = { error: null, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error instanceof Error ? error : new Error(failureText(error)) };
  }

  static getDerivedStateFromProps(props: ErrorBoundaryProps, state: State): Partial<State> | null {
    return Object.is(props.resetKey, state.key) ? null : { error: null, key: props.resetKey };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.warn(`region failed: ${this.props.region[1]}`, error, info.componentStack);
  }

  private retry = () => this.setState({ error: null });

  render(): ReactNode {
    const { error } = this.state;
    if (!error) return this.props.children;
    const { region, back, frame, className } = this.props;
    const card = (
      <div className={className ? `region-error ${className}` : "region-error"} role="alert">
        <strong className="region-error-title">{localized("{r}出了错，没能显示", "Something went wrong in {r}", { r: localized(region[0], region[1]) })}</strong>
        <p className="region-error-hint">{localized("窗口的其他部分不受影响。可以重试；还不行就换个办法回去。", "The rest of the window still works. Try again, or step back out of it.")}</p>
        <code className="region-error-text">{failureText(error)}</code>
        <div className="region-error-actions">
          <Button size="sm" variant="secondary" onClick={this.retry}>
            {localized("重试", "Try again")}
          </Button>
          {back ? (
            <Button
              size="sm"
              variant="secondary"
              onClick={() => {
                back.run();
                this.retry();
              }}
            >
              {localized(back.label[0], back.label[1])}
            </Button>
          ) : null}
        </div>
      </div>
    );
    return frame ? frame(card) : card;
  }
}

// The collapse rule of the status bar. The bar may collapse only while the
// root allows it and a shift label exists; it collapses by itself when it
// becomes collapsible and whenever the label changes, expands when it stops
// being collapsible, and in between follows the toggle.
import { useEffect, useRef, useState } from "react";

export function useStatusBarCollapse(collapsible: boolean, shiftLabel: string | null | undefined): {
  collapsed: boolean;
  canCollapse: boolean;
  toggle: () => void;
} {
  const canCollapse = collapsible && Boolean(shiftLabel);
  const [collapsed, setCollapsed] = useState(canCollapse);
  const seen = useRef({ canCollapse, shiftLabel });

  useEffect(() => {
    const before = seen.current;
    seen.current = { canCollapse, shiftLabel };
    if (!canCollapse) setCollapsed(false);
    else if (!before.canCollapse || before.shiftLabel !== shiftLabel) setCollapsed(true);
  }, [canCollapse, shiftLabel]);

  return {
    collapsed: canCollapse && collapsed,
    canCollapse,
    toggle: () => setCollapsed((c) => !c),
  };
}

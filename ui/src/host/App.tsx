// The interface's application root as the station window starts it.
import { useMemo } from "react";
import { ApplicationRoot, productionDeps } from "./root";

export function App() {
  const deps = useMemo(() => productionDeps(), []);
  return <ApplicationRoot deps={deps} />;
}

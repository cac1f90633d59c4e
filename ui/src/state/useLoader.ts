// The common loading state of screens: the latest load's answer wins, earlier ones are dropped.

import { useCallback, useEffect, useRef, useState, type DependencyList } from "react";

export interface Loader<T> {
  data: T | undefined;
  setData: (data: T | undefined) => void;
  error: unknown;
  loading: boolean;
  reload: () => void;
}

export function useLoader<T>(loader: () => Promise<T>, dependencies: DependencyList): Loader<T> {
  const [data, setData] = useState<T | undefined>(undefined);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(true);
  const latest = useRef(0);
  const loaderRef = useRef(loader);
  loaderRef.current = loader;

  const reload = useCallback(() => {
    const seq = ++latest.current;
    setLoading(true);
    loaderRef.current().then(
      (answer) => {
        if (seq !== latest.current) return;
        setData(answer);
        setError(null);
        setLoading(false);
      },
      (failure: unknown) => {
        if (seq !== latest.current) return;
        setError(failure);
        setLoading(false);
      },
    );
  }, []);

  useEffect(reload, dependencies);
  useEffect(
    () => () => {
      latest.current++;
    },
    [],
  );
  return { data, setData, error, loading, reload };
}

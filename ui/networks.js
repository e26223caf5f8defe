// Weather networks: fetching a point's data from its network.
'use strict';

/* ------------------------------------------ services of the networks */

async function onFetchData(pointId) {
  await openDetail(pointId);
  const p = state.points.find((x) => x.id === pointId);
  if (!p || !p.infoclimat_station_id) {
    toast('Aucune source de récupération directe : station Infoclimat non rattachée.', true);
  }
}
